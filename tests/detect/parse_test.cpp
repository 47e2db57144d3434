// The pure parts of detection: which addresses count, the routing messages
// walked within their bounds, and the address in a check service's answer.
#include "detect/detect.h"
#include "netlink_messages.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Gives the address in network byte order, 4 bytes for version 4 and 16 for any other. A literal
// that inet_pton refuses is recorded as a failure with its text, but the test goes on.
std::vector<unsigned char> addr_bytes(int version, const char* text)
{
    std::vector<unsigned char> b(version == 4 ? 4 : 16);
    EXPECT_EQ(::inet_pton(version == 4 ? AF_INET : AF_INET6, text, b.data()), 1) << text;
    return b;
}

// The messages of buf, walked as the parsers walk them.
std::vector<netlink_message> walk(const std::vector<unsigned char>& buf)
{
    // The messages collected here point into buf for their bodies, so the caller must keep the
    // buffer alive and unchanged while it uses them. The loop has no step of its own:
    // next_netlink_message moves pos forward and ends the loop by returning zero, at the end of
    // the buffer or at a message it refuses.
    std::vector<netlink_message> out;
    netlink_message m;
    for (int pos = 0; next_netlink_message(buf.data(), static_cast<int>(buf.size()), &pos, &m);)
        out.push_back(m);
    return out;
}

}  // namespace

TEST(AddressRules, WhichAddressesArePublic)
{
    // No row has both answers true, but both may be false: loopback, link-local, multicast and
    // reserved IPv4 addresses are neither public nor a sign of NAT.
    struct rule_case {
        int version;
        const char* address;
        bool is_public;
        bool is_private;  // IPv4 behind NAT
    } cases[] = {
        {4, "203.0.113.7", true, false},   {4, "198.51.100.1", true, false},  {4, "192.0.2.255", true, false},
        {4, "8.8.4.4", true, false},       {4, "172.15.255.255", true, false}, {4, "172.32.0.0", true, false},
        {4, "100.63.255.255", true, false}, {4, "100.128.0.0", true, false},  {4, "192.169.0.1", true, false},
        {4, "223.255.255.255", true, false}, {4, "11.0.0.1", true, false},
        {4, "10.0.0.1", false, true},      {4, "10.255.255.255", false, true}, {4, "172.16.0.1", false, true},
        {4, "172.31.255.255", false, true}, {4, "192.168.1.5", false, true},  {4, "100.64.0.1", false, true},
        {4, "100.127.255.255", false, true},
        {4, "127.0.0.1", false, false},    {4, "127.255.255.254", false, false}, {4, "169.254.10.1", false, false},
        {4, "0.0.0.0", false, false},      {4, "0.1.2.3", false, false},      {4, "224.0.0.1", false, false},
        {4, "239.255.255.255", false, false}, {4, "240.0.0.1", false, false}, {4, "255.255.255.255", false, false},
        {6, "2001:db8::7", true, false},   {6, "2001:db8:ffff::1", true, false}, {6, "2a00:1450::1", true, false},
        {6, "2600::", true, false},        {6, "2000::", true, false},        {6, "3fff:ffff::1", true, false},
        {6, "2001:200::1", true, false},   {6, "2003::1", true, false},       {6, "2620:4f:7fff::1", true, false},
        {6, "::", false, false},           {6, "::1", false, false},          {6, "fe80::1", false, false},
        {6, "febf:ffff::1", false, false}, {6, "fec0::1", false, false},      {6, "fc00::1", false, false},
        {6, "fd12:3456::1", false, false}, {6, "ff02::1", false, false},      {6, "ff0e::1", false, false},
        {6, "::ffff:203.0.113.7", false, false},
        // Outside the global unicast block, though no special range names them.
        {6, "cafe:2001:db8::1", false, false}, {6, "1fff:ffff::1", false, false}, {6, "4000::1", false, false},
        {6, "fbff:ffff::1", false, false}, {6, "fe00::1", false, false},  {6, "64:ff9b::cb00:7107", false, false},
        {6, "100::1", false, false},
        // The special ranges inside it: protocol assignments (Teredo, benchmarking,
        // ORCHID), 6to4, the AS112 delegation.
        {6, "2001::1", false, false},      {6, "2001:0:4136:e378::1", false, false}, {6, "2001:2::1", false, false},
        {6, "2001:1ff:ffff::1", false, false}, {6, "2001:20::1", false, false}, {6, "2002:cb00:7107::1", false, false},
        {6, "2620:4f:8000::1", false, false},
    };
    for (const rule_case& c : cases) {
        SCOPED_TRACE(c.address);
        std::vector<unsigned char> a = addr_bytes(c.version, c.address);
        EXPECT_EQ(is_public_address(c.version, a.data()), c.is_public);
        // is_private_ipv4 takes no version and reads its input as IPv4, so the IPv6 rows must not
        // reach it; their last column is only a filler.
        if (c.version == 4) {
            EXPECT_EQ(is_private_ipv4(a.data()), c.is_private);
        }
    }
    // These bytes begin 2001:db8, which is public when read as version 6, so a refusal can only
    // come from the version. The array has 16 bytes, enough for either address size.
    unsigned char any[16] = {0x20, 0x01, 0x0d, 0xb8};
    EXPECT_FALSE(is_public_address(5, any)) << "no version but 4 and 6";
}

TEST(NetlinkWalk, MessagesAndAttributesWithinTheirBounds)
{
    using namespace nlm;
    // Both messages come out of the builders already aligned, so the length in each header equals
    // its size in the buffer. That makes size() + 1 exactly one byte too many, and cutting one
    // byte off the end leaves 19 bytes for a second message that claims 20.
    bytes one = address(NL_NEWADDR, 7, 4, 3, addr_bytes(4, "203.0.113.7"));
    bytes two = done(7);
    bytes both = join({one, two});
    // The length is the first word of a message, so overwriting 4 bytes changes only that. b is
    // taken by value, which leaves the shared buffers intact for the other rows.
    auto with_len = [](bytes b, std::uint32_t len) {
        std::memcpy(b.data(), &len, 4);
        return b;
    };
    // A refused length ends the walk, since nothing then tells where the next message starts: with
    // the first length set to 15, the whole second message is not found either. Messages before
    // the bad one are kept. Length zero matters most, as a walk that accepted it would never move
    // forward.
    struct walk_case {
        const char* name;
        bytes buf;
        std::vector<int> types;  // of the messages found
    } cases[] = {
        {"two messages", both, {NL_NEWADDR, NL_DONE}},
        {"empty buffer", {}, {}},
        {"shorter than a header", bytes(both.begin(), both.begin() + 15), {}},
        {"length below a header", with_len(both, 15), {}},
        {"length zero: no endless walk", with_len(both, 0), {}},
        {"length past the buffer", with_len(one, static_cast<std::uint32_t>(one.size() + 1)), {}},
        {"length of 4 GiB", with_len(one, 0xFFFFFFFFu), {}},
        {"second one cut short", bytes(both.begin(), both.end() - 1), {NL_NEWADDR}},
        {"unpadded last message", join({one, bytes(two.begin(), two.begin() + 17)}), {NL_NEWADDR}},
        {"a header alone", message(NL_NOOP, 1, {}), {NL_NOOP}},
        {"garbage after a message", join({two, bytes(5, 0xFF)}), {NL_DONE}},
    };
    for (const walk_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each buffer exactly its size on the heap, so that a read past it is caught.
        std::vector<unsigned char> heap(c.buf);
        std::vector<int> types;
        for (const netlink_message& m : walk(heap)) {
            types.push_back(m.type);
            EXPECT_GE(m.body, heap.data());
            EXPECT_LE(m.body + m.body_len, heap.data() + heap.size());
        }
        EXPECT_EQ(types, c.types);
    }

    // The lengths expected are those of the payload, without the 4 bytes of header and without
    // padding: 3 bytes are stored with length 7 in 8 bytes and must be reported as 3. An empty
    // payload is valid and does not end the walk, but a length below the header or past the rest
    // does, and what follows it is not looked at.
    struct attr_case {
        const char* name;
        bytes buf;
        std::vector<int> lens;  // payload lengths found
    } attr_cases[] = {
        {"two attributes", join({attr(1, u32(5)), attr(2, bytes(3, 1))}), {4, 3}},
        {"an empty attribute", join({attr(1, {}), attr(2, u32(1))}), {0, 4}},
        {"length below its header", {3, 0, 1, 0, 8, 0, 2, 0}, {}},
        {"length past the rest", join({attr(1, u32(1)), bytes{9, 0, 1, 0, 0, 0, 0, 0}}), {4}},
        {"a header cut short", join({attr(1, u32(1)), bytes{4, 0}}), {4}},
    };
    for (const attr_case& c : attr_cases) {
        SCOPED_TRACE(c.name);
        std::vector<unsigned char> heap(c.buf);
        std::vector<int> lens;
        netlink_attribute a;
        // As in walk(), the position is moved by the call itself, and a zero result ends the loop.
        for (int pos = 0; next_netlink_attribute(heap.data(), static_cast<int>(heap.size()), &pos, &a);)
            lens.push_back(a.len);
        EXPECT_EQ(lens, c.lens);
    }
}

// Every prefix of a real-shaped dump, each in a buffer of exactly its size:
// the walk and the parsers stay inside it (the sanitizers watch) and find
// only whole messages.
TEST(NetlinkWalk, EveryTruncationOfADumpStaysInside)
{
    using namespace nlm;
    // Mixes both address versions, a route and the end marker, with flags and finite lifetimes on
    // one address, so the cuts fall inside headers, attributes of several sizes and padding.
    bytes dump = join({address(NL_NEWADDR, 9, 4, 2, addr_bytes(4, "192.168.1.5")),
                       address(NL_NEWADDR, 9, 6, 2, addr_bytes(6, "2001:db8::5"), NL_F_TEMPORARY, 3600, 7200),
                       route(NL_NEWROUTE, 9, 6, 2, addr_bytes(6, "2001:db8::5")), done(9)});
    std::size_t whole = walk(dump).size();
    // Guards the test itself: if the walk found nothing in the full dump, the upper bound checked
    // for each prefix would hold without proving anything.
    ASSERT_EQ(whole, 4u);
    for (std::size_t len = 0; len <= dump.size(); len++) {
        // A new vector for each length, not a smaller length over the same dump: a read past the
        // prefix would otherwise land in valid bytes and go unnoticed.
        std::vector<unsigned char> heap(dump.begin(), dump.begin() + static_cast<long>(len));
        std::size_t found = 0;
        for (const netlink_message& m : walk(heap)) {
            found++;
            // Both parsers get every message, also of the type they do not handle. Their results
            // are ignored because only the memory they touch matters here.
            address_notice a;
            route_notice r;
            parse_address_message(m, &a);
            parse_route_message(m, &r);
        }
        EXPECT_LE(found, whole);
        if (len == dump.size()) {
            EXPECT_EQ(found, whole);
        }
    }
}

TEST(NetlinkParse, AddressMessages)
{
    using namespace nlm;
    bytes v4 = addr_bytes(4, "203.0.113.7");
    // Differs from v4 in its last byte only, so taking the wrong one of the two attributes in the
    // point-to-point case shows up in the comparison.
    bytes peer = addr_bytes(4, "203.0.113.254");
    bytes v6 = addr_bytes(6, "2001:db8::5");
    // The columns after parsed are read only for accepted messages, so refused rows fill them with
    // zeros. One attribute of the wrong size refuses the whole message, even when a good address
    // came before it, as in the rows with 2 bytes of flags or a short cacheinfo. Without a
    // cacheinfo the preferred lifetime is LIFETIME_FOREVER, the same as for the builder's default
    // of 0xFFFFFFFF.
    struct address_case {
        const char* name;
        bytes msg;
        bool parsed;
        int version;
        std::uint32_t flags;
        bytes address;
        std::uint32_t preferred;
    } cases[] = {
        {"IPv4 of the usual shape", address(NL_NEWADDR, 1, 4, 3, v4), true, 4, 0, v4, LIFETIME_FOREVER},
        {"removed IPv6 with lifetimes", address(NL_DELADDR, 1, 6, 3, v6, 0, 600, 1200), true, 6, 0, v6, 600},
        {"flags beyond the header's 8 bits",
         address(NL_NEWADDR, 1, 6, 3, v6, 0x100 | NL_F_TENTATIVE), true, 6, 0x100 | NL_F_TENTATIVE, v6,
         LIFETIME_FOREVER},
        {"no IFA_FLAGS: the header's flags",
         message(NL_NEWADDR, 1, {ifaddr(AF_INET6_, 64, NL_F_TEMPORARY, 0, 3), attr(NL_IFA_ADDRESS, v6)}), true, 6,
         NL_F_TEMPORARY, v6, LIFETIME_FOREVER},
        {"point-to-point: the local address, not the peer's",
         message(NL_NEWADDR, 1, {ifaddr(AF_INET_, 32, 0, 0, 3), attr(NL_IFA_LOCAL, v4), attr(NL_IFA_ADDRESS, peer)}),
         true, 4, 0, v4, LIFETIME_FOREVER},
        {"an empty attribute is passed over",
         message(NL_NEWADDR, 1, {ifaddr(AF_INET_, 24, 0, 0, 3), attr(99, {}), attr(NL_IFA_LOCAL, v4)}), true, 4, 0,
         v4, LIFETIME_FOREVER},
        {"no address at all", message(NL_NEWADDR, 1, {ifaddr(AF_INET_, 24, 0, 0, 3)}), false, 0, 0, {}, 0},
        {"an IPv6 address of 4 bytes",
         message(NL_NEWADDR, 1, {ifaddr(AF_INET6_, 64, 0, 0, 3), attr(NL_IFA_ADDRESS, v4)}), false, 0, 0, {}, 0},
        {"an empty address", message(NL_NEWADDR, 1, {ifaddr(AF_INET_, 24, 0, 0, 3), attr(NL_IFA_LOCAL, {})}), false,
         0, 0, {}, 0},
        {"flags of 2 bytes",
         message(NL_NEWADDR, 1, {ifaddr(AF_INET6_, 64, 0, 0, 3), attr(NL_IFA_ADDRESS, v6), attr(NL_IFA_FLAGS, {1, 0})}),
         false, 0, 0, {}, 0},
        {"lifetimes cut short",
         message(NL_NEWADDR, 1,
                 {ifaddr(AF_INET6_, 64, 0, 0, 3), attr(NL_IFA_ADDRESS, v6), attr(NL_IFA_CACHEINFO, u32(5))}),
         false, 0, 0, {}, 0},
        {"another family", message(NL_NEWADDR, 1, {ifaddr(7, 24, 0, 0, 3), attr(NL_IFA_ADDRESS, v4)}), false, 0, 0, {},
         0},
        {"a body shorter than its header", message(NL_NEWADDR, 1, {bytes{AF_INET_, 24, 0}}), false, 0, 0, {}, 0},
        {"an index past 31 bits", address(NL_NEWADDR, 1, 4, 0x80000000u, v4), false, 0, 0, {}, 0},
        {"a route message", route(NL_NEWROUTE, 1, 4, 3, v4), false, 0, 0, {}, 0},
    };
    for (const address_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<netlink_message> ms = walk(c.msg);
        // The faults of the refused rows lie inside the body, so the walk must still deliver each
        // as one message; it is the parser that has to refuse it. This also keeps ms[0] in range.
        ASSERT_EQ(ms.size(), 1u);
        address_notice a;
        // Fills the output with a pattern that is no valid version, so that a parser which writes
        // before it has checked the whole message is caught below.
        std::memset(&a, 0x5A, sizeof a);
        ASSERT_EQ(parse_address_message(ms[0], &a), c.parsed ? 1 : 0);
        if (!c.parsed) {
            EXPECT_EQ(a.version, 0x5A5A5A5A) << "a refused message changed the output";
            continue;
        }
        EXPECT_EQ(a.version, c.version);
        // Every accepted row is built with interface 3.
        EXPECT_EQ(a.index, 3);
        EXPECT_EQ(a.flags, c.flags);
        // Compares 4 or 16 bytes, as many as the row's address has; the rest of the array is not
        // looked at for IPv4.
        EXPECT_EQ(bytes(a.address, a.address + c.address.size()), c.address);
        EXPECT_EQ(a.preferred, c.preferred);
    }
}

TEST(NetlinkParse, RouteMessagesAndErrors)
{
    using namespace nlm;
    bytes v4 = addr_bytes(4, "203.0.113.7");
    bytes v6 = addr_bytes(6, "2001:db8::5");
    // The source must have the size of the route's version, so 16 bytes in an IPv4 route refuse
    // the message, while a missing source is accepted and only clears has_prefsrc. Table 1000
    // leaves 232 in the one-byte header field, so reading 1000 back proves that the attribute
    // wins. The short body has 11 bytes, one less than the fixed route header.
    struct route_case {
        const char* name;
        bytes msg;
        bool parsed;
        int oif;
        bool has_prefsrc;
        int table;
    } cases[] = {
        {"an IPv4 answer", route(NL_NEWROUTE, 1, 4, 3, v4), true, 3, true, 254},
        {"an IPv6 answer", route(NL_NEWROUTE, 1, 6, 5, v6), true, 5, true, 254},
        {"no preferred source", route(NL_DELROUTE, 1, 4, 3, {}), true, 3, false, 254},
        {"a table past 8 bits", route(NL_NEWROUTE, 1, 4, 3, v4, 1000), true, 3, true, 1000},
        {"an IPv6 source in an IPv4 route", route(NL_NEWROUTE, 1, 4, 3, v6), false, 0, false, 0},
        {"an interface of 2 bytes",
         message(NL_NEWROUTE, 1, {rtmsg(AF_INET_, 32, 254, 1), attr(NL_RTA_OIF, {3, 0})}), false, 0, false, 0},
        {"a body shorter than its header", message(NL_NEWROUTE, 1, {bytes(11, 0)}), false, 0, false, 0},
        {"an address message", address(NL_NEWADDR, 1, 4, 3, v4), false, 0, false, 0},
    };
    for (const route_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<netlink_message> ms = walk(c.msg);
        ASSERT_EQ(ms.size(), 1u);
        route_notice r{};
        ASSERT_EQ(parse_route_message(ms[0], &r), c.parsed ? 1 : 0);
        if (!c.parsed)
            continue;
        EXPECT_EQ(r.oif, c.oif);
        EXPECT_EQ(r.has_prefsrc, c.has_prefsrc);
        EXPECT_EQ(r.table, c.table);
        // The accepted rows all use the default route type of the builder.
        EXPECT_EQ(r.type, NL_RTN_UNICAST);
    }

    // The kernel sends an errno negated, so -101 is read as 101, and 0 is an acknowledgement.
    // Everything else gives -1: a positive code, INT32_MIN, which has no positive counterpart in
    // 32 bits, and a body too short for a code. The end marker carries four zero bytes that would
    // read as success, so its row shows that the message type is checked first.
    struct error_case {
        bytes msg;
        int code;
    } errors[] = {
        {message(NL_ERROR, 1, {error_body(0)}), 0},
        {message(NL_ERROR, 1, {error_body(-101)}), 101},
        {message(NL_ERROR, 1, {error_body(5)}), -1},
        {message(NL_ERROR, 1, {error_body(INT32_MIN)}), -1},
        {message(NL_ERROR, 1, {bytes{0, 0}}), -1},
        {done(1), -1},
    };
    for (const error_case& c : errors) {
        std::vector<netlink_message> ms = walk(c.msg);
        ASSERT_EQ(ms.size(), 1u);
        EXPECT_EQ(netlink_error_code(ms[0]), c.code);
    }
}

TEST(CheckBody, FirstLiteralOfTheVersion)
{
    struct body_case {
        int version;
        // May hold zero bytes, so the row that starts with one passes its length of 12 explicitly;
        // the string would otherwise end at once. The literal is split there because "\0" directly
        // followed by digits would be read as a longer octal escape.
        std::string body;
        // The text as format_address writes it, not as the body spells it: "2001:DB8:0:0:0:0:0:7."
        // is expected as "2001:db8::7".
        const char* found;  // nullptr: none
    } cases[] = {
        {4, "203.0.113.7", "203.0.113.7"},
        {4, "203.0.113.7\n", "203.0.113.7"},
        {4, "Current IP Address: 203.0.113.7", "203.0.113.7"},
        {4, "<html><body>Current IP Address: 198.51.100.23</body></html>\r\n", "198.51.100.23"},
        {4, "{\"ip\":\"192.0.2.1\"}", "192.0.2.1"},
        {4, "Your address is 203.0.113.7.", "203.0.113.7"},
        {4, "ip=203.0.113.7;", "203.0.113.7"},
        {4, "::ffff:203.0.113.7", nullptr},
        {4, "ip:203.0.113.7", nullptr},
        {4, ".203.0.113.7", nullptr},
        {4, "203.0.113.7:80", nullptr},
        {4, "ip: 203.0.113.7, via 198.51.100.1", "203.0.113.7"},
        {4, "(203.0.113.7)", "203.0.113.7"},
        {4, "1.2.3.4.5", nullptr},
        {4, "999.1.1.1", nullptr},
        {4, "1.2.3", nullptr},
        {4, "01.2.3.4", nullptr},
        {4, "v1.2.3.4 and 5.6.7.8x", nullptr},
        {4, "version 1.2.3.4.5 from 203.0.113.9", "203.0.113.9"},
        {4, "two: 10.0.0.1 then 203.0.113.7", "10.0.0.1"},
        {4, "1.2.3.4..", nullptr},
        {4, "", nullptr},
        {4, "2001:db8::1", nullptr},
        {4, std::string("\0" "203.0.113.7", 12), "203.0.113.7"},
        {6, "2001:db8::7", "2001:db8::7"},
        {6, "Current IP Address: 2001:db8::7\n", "2001:db8::7"},
        {6, "IPv6:2001:db8::7", nullptr},
        {6, "addr:2001:db8::7", nullptr},
        {6, "cafe:2001:db8::1", "cafe:2001:db8::1"},  // whole, and so not public
        {6, "cafe:2001:db8::1x 2001:db8::2", "2001:db8::2"},
        {6, ":2001:db8::7", nullptr},
        {6, "2001:db8::7:", nullptr},
        {6, "2001:db8::7..", nullptr},
        {6, "2001:db8::7.5", nullptr},
        {6, "addr=2001:db8::7;", "2001:db8::7"},
        {6, "[2001:db8::7]:443", "2001:db8::7"},
        {6, "2001:DB8:0:0:0:0:0:7.", "2001:db8::7"},
        {6, "203.0.113.7", nullptr},
        {6, "at 12:30:45 from 2001:db8::8", "2001:db8::8"},
        {6, "2001:db8:::7", nullptr},
        {6, "x2001:db8::7", nullptr},
        {6, "2001:db8::7g", nullptr},
        {6, "::ffff:203.0.113.7", "::ffff:203.0.113.7"},
        {6, "1:2:3:4:5:6:7:8:9", nullptr},
        {6, std::string(300, ':') + " 2001:db8::9", "2001:db8::9"},
    };
    for (const body_case& c : cases) {
        SCOPED_TRACE(testing::Message() << "IPv" << c.version << " \"" << c.body << "\"");
        // Exactly the body's bytes, with no terminator after them.
        std::vector<char> heap(c.body.begin(), c.body.end());
        unsigned char out[16] = {};
        int r = parse_check_body(c.version, heap.data(), static_cast<int>(heap.size()), out);
        // Must stop here on a mismatch, since out holds an address only after a result of 1.
        ASSERT_EQ(r, c.found ? 1 : 0);
        if (c.found) {
            char text[ADDRESS_TEXT_SIZE];
            ASSERT_EQ(format_address(c.version, out, text, sizeof text), 1);
            EXPECT_STREQ(text, c.found);
        }
    }
    unsigned char out[16];
    // Each of these calls has one bad argument and otherwise good ones, so the refusal can only
    // come from that argument. A null body must be refused even though its length says 11, and a
    // negative length even though the text is valid.
    EXPECT_EQ(parse_check_body(5, "203.0.113.7", 11, out), 0);
    EXPECT_EQ(parse_check_body(4, nullptr, 11, out), 0);
    EXPECT_EQ(parse_check_body(4, "203.0.113.7", -1, out), 0);
}
