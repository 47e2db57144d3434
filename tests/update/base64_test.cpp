// Base64 of the credentials into a bounded buffer.
#include "update/update.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Feeds strings to base64_encode through one helper that surrounds the output buffer with guard
// bytes, and compares the result code and the text with tables or with the input regained by a
// separate decoder. The helper makes its own checks on every call, so a test that goes through it
// also proves the NUL filling and the buffer's end. The length tables sit on both sides of the
// point where text and terminator just fit. A last test calls base64_digit directly with values
// outside 0 to 63.
constexpr int CANARY = 32;
// Neither NUL nor a Base64 character, so an overrun by text or by zero filling changes a canary
// byte.
constexpr unsigned char CANARY_BYTE = 0xA5;

// result is 1 when the whole text fitted and 0 when it was cut; text ends before the first NUL.
struct encoded {
    int result;
    std::string text;
};

// Encodes into a buffer of out_size bytes followed by canary bytes, and checks
// that the buffer is NUL-filled behind the text and the canary untouched.
encoded encode(const std::string& data, int out_size)
{
    // The buffer itself also starts as canary bytes, so a byte base64_encode leaves unwritten
    // fails the zero check below.
    std::vector<unsigned char> buf(static_cast<std::size_t>(out_size + CANARY), CANARY_BYTE);
    char* out = reinterpret_cast<char*>(buf.data());
    int r = base64_encode(data.data(), static_cast<std::int32_t>(data.size()), out, out_size);
    // Bounded by out_size: without a terminator len equals out_size, the next check fails, and the
    // string built at the end still stays inside the buffer.
    std::size_t len = ::strnlen(out, static_cast<std::size_t>(out_size));
    EXPECT_LT(len, static_cast<std::size_t>(out_size)) << "no terminator inside the buffer of " << out_size;
    // For "a" into 5 bytes len is 4 and only byte 4 is checked; into 64 bytes it is bytes 4 to 63.
    for (std::size_t i = len; i < static_cast<std::size_t>(out_size); i++)
        EXPECT_EQ(buf[i], 0) << "buffer byte " << i << " of " << out_size << " not cleared";
    for (std::size_t i = 0; i < CANARY; i++)
        EXPECT_EQ(buf[static_cast<std::size_t>(out_size) + i], CANARY_BYTE)
            << "wrote past a buffer of " << out_size << " at " << out_size + static_cast<int>(i);
    return {r, std::string(out, len)};
}

// 73 is odd, so 256 successive bytes are all different before the pattern repeats: 41, 114, 187,
// then 260 & 0xFF = 4.
std::string pattern(std::size_t n)
{
    std::string s;
    for (std::size_t i = 0; i < n; i++)
        s.push_back(static_cast<char>((i * 73 + 41) & 0xFF));
    return s;
}

// An independent decoder, to check long encodings without restating them.
std::string decode(const std::string& text)
{
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned bits = 0;
    int nbits = 0;
    for (char c : text) {
        if (c == '=')
            break;
        std::size_t v = alphabet.find(c);
        if (v == std::string::npos)
            return "<bad character>";
        // "YQ==" gives Y = 24 and Q = 16, so bits is 24 * 64 + 16 = 1552 with nbits 12; shifting
        // right by 4 yields 97, 'a'. The four bits left over are dropped at '='. Older bits run
        // out at the top of the unsigned value without harm.
        bits = (bits << 6) | static_cast<unsigned>(v);
        nbits += 6;
        if (nbits >= 8) {
            nbits -= 8;
            out.push_back(static_cast<char>((bits >> nbits) & 0xFF));
        }
    }
    return out;
}

}  // namespace

TEST(Base64Encode, KnownEncodings)
{
    // Inputs holding a NUL are built with an explicit length; from a plain literal std::string
    // would stop at the NUL and "a\x00z" would become "a".
    struct known_case {
        std::string data;
        std::string text;
    } cases[] = {
        {"abc", "YWJj"},
        {"ab", "YWI="},
        {"a", "YQ=="},
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\xFF", 1), "/w=="},
        {std::string("\x00", 1), "AA=="},
        {std::string("\x00\x00\x00", 3), "AAAA"},
        {std::string("\xFF\xFF\xFF", 3), "////"},
        {std::string("\xFB\xFF\xBF", 3), "+/+/"},
        {std::string("a\x00z", 3), "YQB6"},
        {"Aladdin:open sesame", "QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
        {"joe:pw", "am9lOnB3"},
    };
    for (const known_case& c : cases) {
        encoded e = encode(c.data, 64);
        EXPECT_EQ(e.result, 1) << "input \"" << c.data << "\"";
        EXPECT_EQ(e.text, c.text) << "input \"" << c.data << "\"";
    }
}

TEST(Base64Encode, OutputIsAlwaysAPrefixOfTheWholeEncoding)
{
    // Every out_size from 1 to past the whole text, for inputs of every
    // length modulo 3: the first out_size - 1 characters, result 1 only when
    // the whole text fitted.
    const char* whole[] = {"", "QQ==", "QUI=", "QUJD", "QUJDRA==", "QUJDREU=", "QUJDREVG", "QUJDREVGRw=="};
    for (int n = 0; n < 8; n++) {
        const std::string data = std::string("ABCDEFG").substr(0, static_cast<std::size_t>(n));
        const std::string full = whole[n];
        // One letter, "QQ==", runs through sizes 1 to 7: size 4 has room for "QQ=" and gives 0,
        // size 5 takes the whole text and gives 1.
        for (int size = 1; size <= static_cast<int>(full.size()) + 3; size++) {
            SCOPED_TRACE(testing::Message() << "\"" << data << "\" into " << size << " bytes");
            encoded e = encode(data, size);
            std::size_t room = static_cast<std::size_t>(size - 1);
            EXPECT_EQ(e.text, full.substr(0, room));
            EXPECT_EQ(e.result, full.size() <= room ? 1 : 0);
        }
    }
}

TEST(Base64Encode, SmallBuffersForOneLetter)
{
    struct size_case {
        int out_size;
        int result;
        const char* text;
    } cases[] = {
        {5, 1, "YQ=="},
        {4, 0, "YQ="},
        {3, 0, "YQ"},
        {2, 0, "Y"},
        {1, 0, ""},
    };
    for (const size_case& c : cases) {
        encoded e = encode("a", c.out_size);
        EXPECT_EQ(e.result, c.result) << "out_size " << c.out_size;
        EXPECT_EQ(e.text, c.text) << "out_size " << c.out_size;
    }
}

TEST(Base64Encode, NothingToEncodeFitsAnyBuffer)
{
    for (int size = 1; size <= 8; size++) {
        encoded e = encode("", size);
        EXPECT_EQ(e.result, 1) << "out_size " << size;
        EXPECT_EQ(e.text, "") << "out_size " << size;
    }
    // Called directly, since encode takes its length from a string and cannot pass a negative one.
    // The 'X' filling shows that all eight bytes are cleared.
    char out[8];
    std::memset(out, 'X', sizeof out);
    EXPECT_EQ(base64_encode("abc", -5, out, sizeof out), 1) << "a negative length encodes nothing";
    EXPECT_EQ(std::string(out, sizeof out), std::string(8, '\0'));
}

TEST(Base64Encode, CredentialsBuffers)
{
    // Every started group of three bytes takes four characters, and the NUL needs one more byte:
    // 189 bytes make 63 * 4 = 252 characters and fit 256, while 190 make 256 and are cut to 255.
    struct long_case {
        std::size_t length;
        int out_size;
        int result;
        std::size_t chars;
    } cases[] = {
        {189, 256, 1, 252},  // the longest input a 256-byte buffer takes whole
        {190, 256, 0, 255},  // one more byte: cut to the buffer
        {255, 256, 0, 255},
        {174, 256, 1, 232},  // the longest the Authorization line carries
        {255, 512, 1, 340},  // the longest credentials, as transact encodes them
        {381, 512, 1, 508},
        {382, 512, 0, 511},  // 512 characters: one more than the buffer holds
        {1000, 512, 0, 511},
    };
    for (const long_case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.length << " bytes into " << c.out_size);
        const std::string data = pattern(c.length);
        // 2048 bytes hold the longest case whole: 1000 bytes make 334 * 4 = 1336 characters. The
        // size and the decoding are asserted first because the cut text is then compared with this
        // one.
        const std::string full = encode(data, 2048).text;
        ASSERT_EQ(full.size(), (c.length + 2) / 3 * 4);
        ASSERT_EQ(decode(full), data) << "the whole encoding does not decode to the input";
        encoded e = encode(data, c.out_size);
        EXPECT_EQ(e.result, c.result);
        EXPECT_EQ(e.text.size(), c.chars);
        EXPECT_EQ(e.text, full.substr(0, c.chars));
    }
}

TEST(Base64Encode, EveryByteValue)
{
    std::string all;
    for (int i = 0; i < 256; i++)
        all.push_back(static_cast<char>(i));
    // Dropping 0, 1 or 2 leading bytes moves each remaining value to another place in its
    // three-byte group, and the lengths 256, 255 and 254 end in different padding.
    for (std::size_t start = 0; start < 3; start++) {
        const std::string data = all.substr(start);
        encoded e = encode(data, 512);
        EXPECT_EQ(e.result, 1);
        EXPECT_EQ(decode(e.text), data) << "offset " << start;
    }
}

TEST(Base64Digit, OnlyTheLowSixBitsCount)
{
    const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int v = 0; v < 64; v++) {
        EXPECT_EQ(base64_digit(v), alphabet[v]) << "value " << v;
        EXPECT_EQ(base64_digit(v + 64), alphabet[v]) << "value " << v + 64;
        // 0x3FC0 is 255 * 64, so its low six bits are zero and adding it must not change the
        // digit.
        EXPECT_EQ(base64_digit(v + 0x3FC0), alphabet[v]) << "value " << v + 0x3FC0;
        EXPECT_EQ(base64_digit(v - 64), alphabet[v]) << "value " << v - 64;
    }
    // The low six bits of -1 and INT_MAX are all ones, 63 or '/'; those of INT_MIN are all zeros,
    // 'A'.
    EXPECT_EQ(base64_digit(-1), '/');
    EXPECT_EQ(base64_digit(INT_MAX), '/');
    EXPECT_EQ(base64_digit(INT_MIN), 'A');
}
