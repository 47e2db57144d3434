// The line grammar of ZEMORAL.INI, one line at a time.
#include "config/config.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

struct parsed {
    int result;
    std::string key;
    std::string value;
};

// Runs one line through parse_config_line with full-size buffers and checks on the way that both
// come back terminated and zeroed to their ends. The tests below then compare plain strings.
parsed parse(const std::string& line)
{
    char key[CONFIG_KEY_SIZE];
    char value[CONFIG_VALUE_SIZE];
    // Without a fill that is not zero, a byte the parser failed to clear could pass for a cleared
    // one.
    std::memset(key, 'X', sizeof key);
    std::memset(value, 'X', sizeof value);
    int r = parse_config_line(line.c_str(), key, sizeof key, value, sizeof value);
    // strnlen stops at the buffer's end, so a missing terminator shows as a length equal to the
    // size.
    std::size_t key_len = ::strnlen(key, sizeof key);
    std::size_t value_len = ::strnlen(value, sizeof value);
    if (key_len == sizeof key || value_len == sizeof value) {
        ADD_FAILURE() << "key or value not terminated inside its buffer for line \"" << line << "\"";
        // Built with explicit lengths, since a constructor that looks for the NUL would read past
        // an unterminated buffer.
        return {r, std::string(key, key_len), std::string(value, value_len)};
    }
    // Both buffers are cleared whole before the scan: nothing of the 'X' fill
    // may survive behind the result.
    for (std::size_t i = key_len; i < sizeof key; i++)
        EXPECT_EQ(key[i], '\0') << "key byte " << i << " not cleared for line \"" << line << "\"";
    for (std::size_t i = value_len; i < sizeof value; i++)
        EXPECT_EQ(value[i], '\0') << "value byte " << i << " not cleared for line \"" << line << "\"";
    return {r, key, value};
}

struct line_case {
    const char* name;
    std::string line;
    std::string key;
    std::string value;
};

// What a row expects follows from a few rules: the first colon ends the key, a semicolon ends the
// line, a run of separators between words becomes one blank, and separators at either end vanish.
// "TLD = xyz" has no colon, so all of it is key, upper-cased, and the value is empty. When adding
// rows, mind that a \x escape swallows every hex digit after it: "\x80server" works because s is
// not one, while a word beginning with a to f would need the literal split.
const std::vector<line_case> line_cases = {
    // The typical lines of a configuration file.
    {"plain", "hostname: myhost", "HOSTNAME", "myhost"},
    {"value keeps case, comment dropped", "Wildcard : on ; turn it on", "WILDCARD", "on"},
    {"tab and blanks join to one blank", "MX: mail\t  server", "MX", "mail server"},
    {"semicolon inside value", "MX: mail;backup", "MX", "mail"},
    {"colon inside value", "HOSTNAME: a:b", "HOSTNAME", "a:b"},
    {"number with a word", "PERIOD: 12 hours", "PERIOD", "12 hours"},
    {"long flag value is not cut by the parser", "BACKMX: YES PLEASE", "BACKMX", "YES PLEASE"},
    {"empty value", "VERBOSE:", "VERBOSE", ""},
    {"two-word key", "my ip: 10.0.0.1", "MY IP", "10.0.0.1"},
    {"equals sign is no separator", "TLD = xyz", "TLD = XYZ", ""},
    {"comment line", "; any comment", "", ""},
    // Keys: any case, any blanks and tabs around them.
    {"blanks and tabs around key", "  \t userid \t :  joe  ", "USERID", "joe"},
    {"line end of the file", "PASSWORD: pw\r\n", "PASSWORD", "pw"},
    {"no blank after colon", "Key:Value", "KEY", "Value"},
    {"only letters upper-cased", "mIxEd_CaSe-123: x", "MIXED_CASE-123", "x"},
    {"key words joined by one blank", "my \t\t  ip  : v", "MY IP", "v"},
    {"section header", "[Settings]", "[SETTINGS]", ""},
    {"no colon", "hostname myhost", "HOSTNAME MYHOST", ""},
    {"empty line", "", "", ""},
    {"separators only", " \t\r\n", "", ""},
    {"separators only after colon", "MX: \t \r\n", "MX", ""},
    {"colon first", ": value", "", "value"},
    {"further colons are value", ":::", "", "::"},
    {"value made of colons", "HOSTNAME: :a: :", "HOSTNAME", ":a: :"},
    // The semicolon ends the line wherever it stands.
    {"semicolon inside key", "USER;ID: joe", "USER", ""},
    {"semicolon before colon", "USERID ; : joe", "USERID", ""},
    {"semicolon right after colon", "USERID:; joe", "USERID", ""},
    {"semicolon at end", "USERID: joe;", "USERID", "joe"},
    {"semicolon after blanks", "USERID: joe   ;x", "USERID", "joe"},
    // Every byte that is not a graph character separates words.
    {"byte 0x80 splits a value", "MX: mail\x80server", "MX", "mail server"},
    {"byte 0xFF splits a value", "MX: mail\xFFserver", "MX", "mail server"},
    {"DEL splits a value", "MX: mail\x7Fserver", "MX", "mail server"},
    {"control byte splits a value", "MX: mail\x01server", "MX", "mail server"},
    {"high bytes split a key", "HOST\xC3\xA9NAME: h", "HOST NAME", "h"},
    {"high bytes only before value", "MX: \xC3\xA9\xFF mail", "MX", "mail"},
    {"high byte after value", "MX: mail\x80", "MX", "mail"},
    {"tilde and bang are graph", "MX: !~", "MX", "!~"},
};

}  // namespace

TEST(ParseConfigLine, LinesOfTheGrammar)
{
    for (const line_case& c : line_cases) {
        SCOPED_TRACE(c.name);
        parsed p = parse(c.line);
        // Blank lines and comments give 1 as well, with empty key and value; 0 is kept for
        // arguments the parser refuses.
        EXPECT_EQ(p.result, 1);
        EXPECT_EQ(p.key, c.key) << "line \"" << c.line << "\"";
        EXPECT_EQ(p.value, c.value) << "line \"" << c.line << "\"";
    }
}

TEST(ParseConfigLine, KeyAndValueLimits)
{
    // 63 and 127 are the most characters that fit beside the NUL in the buffers parse() hands
    // over, so these lengths have to follow CONFIG_KEY_SIZE and CONFIG_VALUE_SIZE. The strings one
    // shorter leave a single free place.
    const std::string k62(62, 'K');
    const std::string k63(63, 'K');
    const std::string v126(126, 'v');
    const std::string v127(127, 'v');
    // The joining blank is written before the next word's first letter and takes a place of its
    // own. After 62 K it is the 63rd character and "AB" finds no room, so the key ends in a blank.
    // After 125 v the blank is the 126th and the w the 127th. After 127 v not even the blank fits.
    struct limit_case {
        const char* name;
        std::string line;
        std::string key;
        std::string value;
    } cases[] = {
        {"key of 63 kept whole", k63 + ": v", k63, "v"},
        {"key of 70 cut to 63", std::string(70, 'K') + ": v", k63, "v"},
        {"key of 62 then a word: ends in the blank", k62 + " AB: v", k62 + " ", "v"},
        {"key of 63 then a word: no blank", k63 + " AB: v", k63, "v"},
        {"value of 127 kept whole", "MX: " + v127, "MX", v127},
        {"value of 200 cut to 127", "MX: " + std::string(200, 'v'), "MX", v127},
        {"value of 126 then a word: ends in the blank", "MX: " + v126 + " word", "MX", v126 + " "},
        {"value of 127 then a word: no blank", "MX: " + v127 + " word", "MX", v127},
        {"value of 125 then a word: blank and one letter", "MX: " + std::string(125, 'v') + " word", "MX",
         std::string(125, 'v') + " w"},
        // One running index, restarted for the value: a full key costs the
        // value nothing.
        {"full key does not shorten value", std::string(80, 'K') + ": " + std::string(150, 'v'), k63, v127},
        {"words past the limit are dropped", "MX: " + v127 + " a b c d e", "MX", v127},
    };
    for (const limit_case& c : cases) {
        SCOPED_TRACE(c.name);
        parsed p = parse(c.line);
        EXPECT_EQ(p.result, 1);
        EXPECT_EQ(p.key, c.key);
        EXPECT_EQ(p.value, c.value);
    }
}

// A refused call returns 0 and must leave both buffers as they were, so all arguments have to be
// checked before anything is cleared. A parser that cleared the key before noticing a missing
// value buffer would fail the "no value buffer" row.
TEST(ParseConfigLine, RefusesMissingBuffersAndSizesBelowOne)
{
    char key[8];
    char value[8];
    // The rows point at the two arrays above, which are filled anew for each row; a null pointer
    // or a size below 1 stands in for the argument under test.
    struct bad_case {
        const char* name;
        const char* line;
        char* key;
        int key_size;
        char* value;
        int value_size;
    } cases[] = {
        {"no line", nullptr, key, sizeof key, value, sizeof value},
        {"no key buffer", "a: b", nullptr, sizeof key, value, sizeof value},
        {"no value buffer", "a: b", key, sizeof key, nullptr, sizeof value},
        {"key size 0", "a: b", key, 0, value, sizeof value},
        {"value size 0", "a: b", key, sizeof key, value, 0},
        {"key size negative", "a: b", key, -1, value, sizeof value},
        {"value size negative", "a: b", key, sizeof key, value, -100},
    };
    for (const bad_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::memset(key, 'X', sizeof key);
        std::memset(value, 'Y', sizeof value);
        EXPECT_EQ(parse_config_line(c.line, c.key, c.key_size, c.value, c.value_size), 0);
        // The arrays hold no NUL after the fill, so they are compared by length and over all 8
        // bytes. The outer arrays are checked even in a row that passed a null pointer instead.
        EXPECT_EQ(std::string(key, sizeof key), std::string(sizeof key, 'X')) << "key buffer was touched";
        EXPECT_EQ(std::string(value, sizeof value), std::string(sizeof value, 'Y')) << "value buffer was touched";
    }
}

TEST(ParseConfigLine, SmallBuffersNeverOverrun)
{
    // Bytes behind the size the parser is told. They belong to the same vector, so a write past
    // the end lands in memory the test owns and shows as a changed byte.
    constexpr int CANARY = 16;
    const unsigned char canary_byte = 0xA5;
    // Each size counts the NUL: size 3 holds two characters. "a b" gives "A" and the blank, while
    // "ab cd" is full after "AB". Size 1 holds the terminator alone, yet the other buffer must
    // still get its full text, as with sizes 1 and 128.
    struct small_case {
        int key_size;
        int value_size;
        std::string line;
        const char* key;
        const char* value;
    } cases[] = {
        {1, 1, "hostname: myhost", "", ""},
        {2, 2, "hostname: myhost", "H", "m"},
        {1, 2, "hostname: myhost", "", "m"},
        {2, 1, "hostname: myhost", "H", ""},
        {3, 3, "a b: c d", "A ", "c "},
        {3, 3, "ab cd: ef gh", "AB", "ef"},
        {4, 4, "a b c: d e f", "A B", "d e"},
        {1, 128, "  k  :  some value here ", "", "some value here"},
        {64, 1, "  k  :  some value here ", "K", ""},
        {5, 5, std::string(300, 'x') + ":" + std::string(300, 'y'), "XXXX", "yyyy"},
    };
    for (const small_case& c : cases) {
        SCOPED_TRACE(testing::Message() << "key_size " << c.key_size << ", value_size " << c.value_size
                                        << ", line \"" << c.line << "\"");
        std::vector<unsigned char> key(static_cast<std::size_t>(c.key_size + CANARY), canary_byte);
        std::vector<unsigned char> value(static_cast<std::size_t>(c.value_size + CANARY), canary_byte);
        char* k = reinterpret_cast<char*>(key.data());
        char* v = reinterpret_cast<char*>(value.data());
        EXPECT_EQ(parse_config_line(c.line.c_str(), k, c.key_size, v, c.value_size), 1);
        // The last byte held 0xA5 before the call, so a NUL here shows that clearing reached the
        // end of the given size. It is an ASSERT because the string comparisons below need a
        // terminator to stop at.
        ASSERT_EQ(k[c.key_size - 1], '\0') << "key not terminated inside its buffer";
        ASSERT_EQ(v[c.value_size - 1], '\0') << "value not terminated inside its buffer";
        EXPECT_STREQ(k, c.key);
        EXPECT_STREQ(v, c.value);
        for (int i = 0; i < CANARY; i++) {
            EXPECT_EQ(key[static_cast<std::size_t>(c.key_size + i)], canary_byte)
                << "key buffer overrun at " << c.key_size + i;
            EXPECT_EQ(value[static_cast<std::size_t>(c.value_size + i)], canary_byte)
                << "value buffer overrun at " << c.value_size + i;
        }
    }
}
