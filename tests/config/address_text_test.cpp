// Addresses as text: read as inet_pton reads them, written as inet_ntop
// writes them; the C library is the referee.
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <random>
#include <string>

namespace {

// What inet_pton makes of text: 1 with its bytes, else 0.
int reference(int version, const std::string& text, unsigned char* out)
{
    // inet_pton stops at the first NUL; no text in this file holds one inside, so both sides judge
    // the same characters.
    return ::inet_pton(version == 4 ? AF_INET : AF_INET6, text.c_str(), out);
}

// Takes the arguments of reference() and gives its result, so the two can be compared value for
// value. The parsers work from pointer and length, not from a terminator.
int ours(int version, const std::string& text, unsigned char* out)
{
    int len = static_cast<int>(text.size());
    return version == 4 ? parse_ipv4_text(text.data(), len, out) : parse_ipv6_text(text.data(), len, out);
}

std::string formatted(int version, const unsigned char* bytes)
{
    char text[ADDRESS_TEXT_SIZE];
    // EXPECT, not ASSERT: a failing ASSERT returns without a value, which a function returning
    // std::string does not allow.
    EXPECT_EQ(format_address(version, bytes, text, sizeof text), 1);
    return text;
}

}  // namespace

TEST(AddressText, ReadsWhatInetPtonReadsAndNothingElse)
{
    struct text_case {
        int version;
        const char* text;
        bool valid;
    } cases[] = {
        {4, "203.0.113.7", true},   {4, "0.0.0.0", true},        {4, "255.255.255.255", true},
        {4, "256.1.1.1", false},    {4, "999.1.1.1", false},     {4, "1.2.3.4.5", false},
        {4, "1.2.3", false},        {4, "1..2.3", false},        {4, ".1.2.3", false},
        {4, "1.2.3.", false},       {4, "01.2.3.4", false},      {4, "1.2.3.04", false},
        {4, "1.2.3.4 ", false},     {4, " 1.2.3.4", false},      {4, "1.2.3.0x4", false},
        {4, "", false},             {4, "1234.1.1.1", false},    {4, "-1.2.3.4", false},
        {6, "::", true},            {6, "::1", true},            {6, "1::", true},
        {6, "2001:db8::7", true},   {6, "2001:DB8:0:0:0:0:0:7", true},
        {6, "1:2:3:4:5:6:7:8", true}, {6, "1:2:3:4:5:6:7::", true}, {6, "::2:3:4:5:6:7:8", true},
        {6, "::ffff:203.0.113.7", true}, {6, "1:2:3:4:5:6:1.2.3.4", true}, {6, "::1.2.3.4", true},
        {6, "0000:0000:0000:0000:0000:0000:255.255.255.255", true},
        {6, "1:2:3:4:5:6:7:8:9", false}, {6, "1:2:3:4:5:6:7", false}, {6, "1::2::3", false},
        {6, ":::", false},          {6, ":1", false},            {6, "1:", false},
        {6, "1:2:3:4:5:6:7:8::", false}, {6, "::1:2:3:4:5:6:7:8", false}, {6, "12345::", false},
        {6, "g::", false},          {6, "1:2:3:4:5:6:7:1.2.3.4", false}, {6, "::1.2.3", false},
        {6, "::01.2.3.4", false},   {6, "::1.2.3.4:5", false},   {6, "fe80::1%eth0", false},
        {6, "", false},             {6, "203.0.113.7", false},   {6, "[::1]", false},
        {6, ":", false},            {6, "::ffff:1.2.3.256", false},
    };
    for (const text_case& c : cases) {
        SCOPED_TRACE(c.text);
        unsigned char want[16] = {}, got[16];
        // The fill makes a write by a refusing parser visible: after a refused text got[0] must
        // still be 0xEE.
        std::memset(got, 0xEE, sizeof got);
        // The C library judges the row first, so a wrong true or false in the table stops the test
        // here and is not blamed on the parser.
        ASSERT_EQ(reference(c.version, c.text, want), c.valid ? 1 : 0) << "the case itself is wrong";
        EXPECT_EQ(ours(c.version, c.text, got), c.valid ? 1 : 0);
        if (c.valid)
            EXPECT_EQ(std::memcmp(got, want, c.version == 4 ? 4 : 16), 0);
        else
            EXPECT_EQ(got[0], 0xEE) << "a refused text changed the output";
    }
}

// Random texts from the characters addresses are made of, and random
// addresses whose zero groups make every short form: both sides agree.
TEST(AddressText, AgreesWithTheCLibraryOnRandomTextsAndAddresses)
{
    // A fixed seed, with an engine whose sequence the standard lays down, repeats the same texts
    // and addresses in every run, so a failure can be reproduced.
    std::mt19937 rng(20260101);
    // Three of the 26 characters are colons, so a colon is drawn three times as often as any one
    // digit or letter. The - 1 below keeps the array's NUL out of the draw.
    const char alphabet[] = "0123456789abcdefABCDEF:.::";
    for (int n = 0; n < 200000; n++) {
        std::string text;
        int len = static_cast<int>(rng() % 20);
        for (int i = 0; i < len; i++)
            text += alphabet[rng() % (sizeof alphabet - 1)];
        for (int version : {4, 6}) {
            unsigned char want[16] = {}, got[16] = {};
            int r = reference(version, text, want);
            ASSERT_EQ(ours(version, text, got), r) << "IPv" << version << " \"" << text << "\"";
            if (r == 1) {
                ASSERT_EQ(std::memcmp(got, want, version == 4 ? 4 : 16), 0) << text;
            }
        }
    }
    for (int n = 0; n < 100000; n++) {
        unsigned char bytes[16];
        for (int k = 0; k < 8; k++) {
            // About two groups in three are zero, so zero runs of many lengths and places come up,
            // and with them the choice of the run that becomes "::".
            unsigned word = rng() % 3 == 0 ? static_cast<unsigned>(rng()) & 0xFFFF : 0;
            // Group 5 is bytes 10 and 11. Where groups 0 to 4 are zero too, about one in eight of
            // these addresses, this makes the ::ffff: prefix, after which the last four bytes are
            // written with dots.
            if (n % 7 == 0 && k == 5)
                word = 0xFFFF;
            bytes[2 * k] = static_cast<unsigned char>(word >> 8);
            bytes[2 * k + 1] = static_cast<unsigned char>(word);
        }
        char want[INET6_ADDRSTRLEN];
        ASSERT_NE(::inet_ntop(AF_INET6, bytes, want, sizeof want), nullptr);
        ASSERT_EQ(formatted(6, bytes), want);
        unsigned char back[16];
        // The way back: what the C library wrote must parse to the very bytes it came from.
        ASSERT_EQ(parse_ipv6_text(want, static_cast<int>(std::strlen(want)), back), 1) << want;
        ASSERT_EQ(std::memcmp(back, bytes, 16), 0) << want;
        char want4[INET_ADDRSTRLEN];
        ASSERT_NE(::inet_ntop(AF_INET, bytes + 12, want4, sizeof want4), nullptr);
        ASSERT_EQ(formatted(4, bytes + 12), want4);
    }
}

TEST(AddressText, FormatRefusesABufferTooSmall)
{
    unsigned char bytes[16] = {0x20, 0x01, 0x0d, 0xb8};
    char out[12];
    std::memset(out, '#', sizeof out);
    EXPECT_EQ(format_address(6, bytes, out, 10), 0);  // "2001:db8::" and its NUL need 11
    EXPECT_EQ(format_address(6, bytes, out, 1), 0);
    // Checked after both refusals: 10 is one byte short, 1 has room for the NUL alone, and neither
    // may change the first byte.
    EXPECT_EQ(out[0], '#');
    EXPECT_EQ(format_address(6, bytes, out, sizeof out), 1);
    EXPECT_STREQ(out, "2001:db8::");
}
