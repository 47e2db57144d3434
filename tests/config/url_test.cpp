// A check service's URL, taken apart or refused with its reason.
#include "config/config.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

TEST(ParseUrl, PartsOfGoodUrls)
{
    struct good_case {
        const char* url;
        bool tls;
        const char* host;
        bool ipv6;
        int port;
        const char* path;
    } cases[] = {
        {"http://check.example/ip", false, "check.example", false, 80, "/ip"},
        {"HTTP://Check.Example", false, "Check.Example", false, 80, "/"},
        {"https://h/", true, "h", false, 443, "/"},
        {"http://h:8080/a/b?x=1&y=%20", false, "h", false, 8080, "/a/b?x=1&y=%20"},
        {"http://h:1", false, "h", false, 1, "/"},
        {"http://h:65535/", false, "h", false, 65535, "/"},
        {"http://h:00080/", false, "h", false, 80, "/"},
        {"http://203.0.113.7/", false, "203.0.113.7", false, 80, "/"},
        {"http://[2001:db8::1]/ip", false, "2001:db8::1", true, 80, "/ip"},
        {"https://[::1]:8443", true, "::1", true, 8443, "/"},
        {"http://my_host-1.example./", false, "my_host-1.example.", false, 80, "/"},
        {"http://h/a:b@c", false, "h", false, 80, "/a:b@c"},
    };
    for (const good_case& c : cases) {
        SCOPED_TRACE(c.url);
        url_parts u;
        // A nonzero filler shows up a field that parse_url leaves unset, which zeros would hide
        // behind false or an empty string.
        std::memset(&u, 0x5A, sizeof u);
        const char* why = "unset";
        // Stops the test on a refusal, since the strings in u would still be filler without a
        // terminator and the comparisons below would read past them.
        ASSERT_EQ(parse_url(c.url, &u, &why), 1) << why;
        EXPECT_EQ(u.tls, c.tls);
        EXPECT_STREQ(u.host, c.host);
        EXPECT_EQ(u.ipv6_literal, c.ipv6);
        EXPECT_EQ(u.port, c.port);
        EXPECT_STREQ(u.path, c.path);
    }
}

TEST(ParseUrl, RefusedUrlsSayWhyAndLeaveTheOutputAlone)
{
    const std::string long_host = "http://" + std::string(256, 'h') + "/";
    // The slash before the letters counts too, so this path is 256 characters long.
    const std::string long_path = "http://h/" + std::string(255, 'p');
    struct bad_case {
        // Holds a std::string because two of the rows are built at run time.
        std::string url;
        const char* why;
    } cases[] = {
        {"", "it does not begin with http:// or https://"},
        {"interfaces", "it does not begin with http:// or https://"},
        {"http:/h/", "it does not begin with http:// or https://"},
        {"ftp://h/", "it does not begin with http:// or https://"},
        {"http://", "its host name is missing or not valid"},
        {"http:///ip", "its host name is missing or not valid"},
        {"http://:80/", "its host name is missing or not valid"},
        {"http://h%41/", "its host name is missing or not valid"},
        {"http://h?x", "its host name is missing or not valid"},
        {long_host, "its host name is missing or not valid"},
        {"http://joe@h/", "it holds user info"},
        {"http://joe:pw@h:80/", "it holds user info"},
        {"http://h:/", "its port is not a number from 1 to 65535"},
        {"http://h:0/", "its port is not a number from 1 to 65535"},
        {"http://h:65536/", "its port is not a number from 1 to 65535"},
        {"http://h:99999999999999999999/", "its port is not a number from 1 to 65535"},
        {"http://h:8o/", "its port is not a number from 1 to 65535"},
        {"http://h:-1/", "its port is not a number from 1 to 65535"},
        {"http://[2001:db8::1/", "its IPv6 address is not valid"},
        {"http://[2001:db8::g]/", "its IPv6 address is not valid"},
        {"http://[fe80::1%25eth0]/", "its IPv6 address is not valid"},
        {"http://[]/", "its IPv6 address is not valid"},
        {"http://[203.0.113.7]/", "its IPv6 address is not valid"},
        {"http://[::1]x/", "its host name is missing or not valid"},
        {"http://h/ip#top", "it holds a fragment"},
        {"http://h/my ip", "its path holds a blank or a byte that is not printable"},
        {"http://h/\x80", "its path holds a blank or a byte that is not printable"},
        {long_path, "its path is too long"},
    };
    for (const bad_case& c : cases) {
        SCOPED_TRACE(c.url);
        url_parts u;
        std::memset(&u, 0x5A, sizeof u);
        const char* why = nullptr;
        EXPECT_EQ(parse_url(c.url.c_str(), &u, &why), 0);
        EXPECT_STREQ(why, c.why);
        // Compares the raw bytes, padding included, so a refusal found late, such as a bad port
        // after a good host, may not leave the parts read so far behind.
        for (std::size_t i = 0; i < sizeof u; i++)
            ASSERT_EQ(reinterpret_cast<const unsigned char*>(&u)[i], 0x5A) << "output touched at byte " << i;
    }
    // Both pointers may be null when a URL is refused.
    EXPECT_EQ(parse_url("ftp://h/", nullptr, nullptr), 0) << "no reason asked for";
}

// The password of a URL's user info never shows; everything else does.
TEST(MaskUserInfo, OnlyThePasswordIsHidden)
{
    struct mask_case {
        // The password runs from the first colon of the user info to the last at sign before the
        // path, so "p@ss" is hidden whole. The mask has eight stars for passwords of four and of
        // six characters alike, and so does not give their length away. Text without a scheme
        // passes unchanged.
        const char* url;
        const char* shown;
    } cases[] = {
        {"http://joe:Pw:7q9@h/x", "http://joe:********@h/x"},
        {"https://joe:p@ss@h:8443/x", "https://joe:********@h:8443/x"},
        {"http://joe@h/x", "http://joe@h/x"},
        {"http://h/a:b@c", "http://h/a:b@c"},
        {"http://h/", "http://h/"},
        {"h:pw@x", "h:pw@x"},
        {"", ""},
    };
    for (const mask_case& c : cases) {
        SCOPED_TRACE(c.url);
        char out[64];
        mask_user_info(c.url, out, sizeof out);
        EXPECT_STREQ(out, c.shown);
    }
    char small[12];
    mask_user_info("http://joe:secret@h/", small, sizeof small);
    EXPECT_STREQ(small, "http://joe:");
}
