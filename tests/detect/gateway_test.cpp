// The gateway's messages read within their bounds, and its query over a
// scripted datagram table and clock: the retransmissions of each protocol
// and the bound on the whole, and the datagrams a real socket keeps away
// (other senders, one waiting before the request) that the agent checks
// for itself all the same.
#include "detect/detect.h"
#include "netlink_messages.h"
#include "support/agent_fixture.h"

#include "state/state.h"
#include "platform/platform.h"

#include <arpa/inet.h>
#include <cerrno>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace {

using nlm::bytes;

// Gives the four bytes in network order, as they stand in a datagram. A mistyped address fails the
// test but does not stop it.
bytes v4(const char* text)
{
    bytes b(4);
    EXPECT_EQ(::inet_pton(AF_INET, text, b.data()), 1);
    return b;
}

// Lays out the 12 bytes of a NAT-PMP reply: version 0, opcode 128, a two-byte result, the epoch
// with its high byte first, and the address from byte 8. Only the low byte of the result is
// filled, so it must lie within 0 to 255.
bytes natpmp(int result, const char* address, std::uint32_t epoch = 7)
{
    bytes b = {0, 128, 0, static_cast<unsigned char>(result), static_cast<unsigned char>(epoch >> 24),
               static_cast<unsigned char>(epoch >> 16), static_cast<unsigned char>(epoch >> 8),
               static_cast<unsigned char>(epoch)};
    bytes a = v4(address);
    b.insert(b.end(), a.begin(), a.end());
    return b;
}

// The mapping that the PCP rows below answer. Its nonce bytes all differ, so a shifted or partial
// comparison would show. Port 40000 is 0x9C40 and takes bytes 40 and 41 of the message.
const pcp_map the_map = {{192, 168, 77, 2}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 17, 40000, 120};

// Starts from the request that the agent's own pcp_map_request writes, so nonce, protocol and port
// are echoed without being spelled out again. The top bit of the opcode turns it into an answer,
// byte 3 takes the result, and the IPv4 address fills the last four bytes of the 16-byte external
// address, from byte 56.
bytes pcp_answer(int result, const char* address, const pcp_map& m = the_map)
{
    bytes b(PCP_MAP_SIZE);
    pcp_map_request(m, b.data());
    b[1] |= 0x80;
    b[3] = static_cast<unsigned char>(result);
    bytes a = v4(address);
    std::copy(a.begin(), a.end(), b.begin() + 56);
    return b;
}

// Works on its own copy, so a row can spoil one byte of a good datagram and leave the original
// whole. The position must lie inside the datagram.
bytes changed(bytes b, std::size_t at, unsigned char v)
{
    b[at] = v;
    return b;
}

// Takes bytes off the end. n may not exceed the size, as the unsigned subtraction would wrap to a
// huge length.
bytes shrunk(bytes b, std::size_t n)
{
    b.resize(b.size() - n);
    return b;
}

bytes grown(bytes b, std::size_t n)
{
    b.resize(b.size() + n, 0);
    return b;
}

}  // namespace

// Each datagram as each reader takes it: exact sizes, the version and
// opcode, the request's nonce, protocol and port echoed.
TEST(GatewayWire, DatagramsAreReadOnlyInTheirOwnForm)
{
    struct wire_case {
        const char* name;
        bytes data;
        int natpmp;         // parse_natpmp_reply
        pcp_verdict pcp;    // parse_pcp_map_reply against the_map
        int announce;       // parse_pcp_announce
    };
    // An ANNOUNCE answer is the bare 24-byte header: version 2, opcode 0 with the answer bit set,
    // and result 0.
    bytes announce(24, 0);
    announce[0] = 2;
    announce[1] = 0x80;
    // Most bad rows spoil one property of a good datagram, so a failure points at the check
    // concerned. A refusal still counts as a well-formed NAT-PMP reply, and its result is left to
    // the caller. A PCP answer of 60 bytes may grow by 8 to 68, but not by 2 to 62, which is no
    // multiple of 4. Setting byte 41 to 1 turns port 40000 into 39937.
    const wire_case cases[] = {
        {"NAT-PMP reply", natpmp(0, "203.0.113.7"), 1, PCP_NOT_OURS, 0},
        {"NAT-PMP refusal", natpmp(3, "0.0.0.0"), 1, PCP_NOT_OURS, 0},
        {"NAT-PMP short", shrunk(natpmp(0, "203.0.113.7"), 1), 0, PCP_NOT_OURS, 0},
        {"NAT-PMP long", grown(natpmp(0, "203.0.113.7"), 1), 0, PCP_NOT_OURS, 0},
        {"NAT-PMP wrong opcode", changed(natpmp(0, "203.0.113.7"), 1, 129), 0, PCP_NOT_OURS, 0},
        {"NAT-PMP wrong version", changed(natpmp(0, "203.0.113.7"), 0, 1), 0, PCP_NOT_OURS, 0},
        {"NAT-PMP's refusal of PCP", {0, 129, 0, 1, 0, 0, 0, 7}, 0, PCP_NOT_SPOKEN, 0},
        {"PCP answer", pcp_answer(0, "203.0.113.7"), 0, PCP_ANSWER, 0},
        {"PCP answer with an option", grown(pcp_answer(0, "203.0.113.7"), 8), 0, PCP_ANSWER, 0},
        {"PCP answer off the 4-byte step", grown(pcp_answer(0, "203.0.113.7"), 2), 0, PCP_NOT_OURS, 0},
        {"PCP answer past the largest", grown(pcp_answer(0, "203.0.113.7"), PCP_MAX_SIZE), 0, PCP_NOT_OURS, 0},
        {"PCP answer short", bytes(PCP_MAP_SIZE - 4, 2), 0, PCP_NOT_OURS, 0},
        {"PCP to another nonce", changed(pcp_answer(0, "203.0.113.7"), 30, 0), 0, PCP_NOT_OURS, 0},
        {"PCP to another protocol", changed(pcp_answer(0, "203.0.113.7"), 36, 6), 0, PCP_NOT_OURS, 0},
        {"PCP to another port", changed(pcp_answer(0, "203.0.113.7"), 41, 1), 0, PCP_NOT_OURS, 0},
        {"PCP request, not answer", changed(pcp_answer(0, "203.0.113.7"), 1, 1), 0, PCP_NOT_OURS, 0},
        {"PCP wrong version", changed(pcp_answer(0, "203.0.113.7"), 0, 1), 0, PCP_NOT_OURS, 0},
        {"PCP ANNOUNCE", announce, 0, PCP_NOT_OURS, 1},
        {"PCP ANNOUNCE with a result", changed(announce, 3, 1), 0, PCP_NOT_OURS, 0},
        {"PCP ANNOUNCE short", shrunk(announce, 4), 0, PCP_NOT_OURS, 0},
        {"empty", {}, 0, PCP_NOT_OURS, 0},
    };
    for (const wire_case& c : cases) {
        SCOPED_TRACE(c.name);
        gateway_answer a{};
        int len = static_cast<int>(c.data.size());
        // All three readers get the same bytes, and no row is claimed by more than one of them. In
        // the empty row the length is 0 and the pointer may be null, so the length has to be
        // checked before a byte is read.
        EXPECT_EQ(parse_natpmp_reply(c.data.data(), len, &a), c.natpmp);
        EXPECT_EQ(parse_pcp_map_reply(c.data.data(), len, the_map, &a), c.pcp);
        EXPECT_EQ(parse_pcp_announce(c.data.data(), len, &a), c.announce);
    }
    gateway_answer a{};
    // Four different epoch bytes make a wrong byte order visible.
    ASSERT_EQ(parse_natpmp_reply(natpmp(0, "203.0.113.7", 0x01020304).data(), NATPMP_REPLY_SIZE, &a), 1);
    EXPECT_TRUE(a.has_address);
    EXPECT_EQ(bytes(a.address, a.address + 4), v4("203.0.113.7"));
    EXPECT_EQ(a.epoch, 0x01020304u);
    // The same struct still has has_address set from the reply before, so the reader must clear it
    // and not merely leave it alone.
    ASSERT_EQ(parse_natpmp_reply(natpmp(3, "203.0.113.9").data(), NATPMP_REPLY_SIZE, &a), 1);
    EXPECT_FALSE(a.has_address) << "an address taken beside a refusal";
    ASSERT_EQ(parse_pcp_map_reply(pcp_answer(8, "100.64.0.9").data(), PCP_MAP_SIZE, the_map, &a), PCP_ANSWER);
    EXPECT_EQ(a.result, 8);
    EXPECT_EQ(bytes(a.address, a.address + 4), v4("100.64.0.9")) << "a refusal's address is kept to be named";
}

namespace {

// The scripted datagram table: what the gateway sends back after each
// request, from whom, and a clock that moves only when a wait runs out.
struct sent_datagram {
    std::uint64_t at;
    bytes data;
};
// One datagram on its way to the agent, with the sender that fake_receive will report for it.
struct arriving {
    bytes data;
    const char* from;
    int port;
};
// The fakes are plain functions behind tables of function pointers and carry no context, so the
// script lives in these globals. SetUp puts them back before each test.
std::uint64_t now_ms;
std::vector<sent_datagram> sent;
std::deque<arriving> queue;
// Gets the bytes of a request and returns what arrives because of it. An empty list is silence.
std::function<std::vector<arriving>(const bytes&)> gateway_answers;

std::uint64_t fake_clock()
{
    return now_ms;
}

// Also checks the target: the socket must lead to the gateway that the scripted route names, on
// the gateway port. The other fakes ignore the handle.
int fake_open_to(int version, const unsigned char* address, int port, int)
{
    EXPECT_EQ(version, 4);
    EXPECT_EQ(bytes(address, address + 4), v4("192.168.77.1"));
    EXPECT_EQ(port, GATEWAY_PORT);
    return 50;
}

// The agent's own end of the socket. This address returns as the client address inside the PCP
// request.
int fake_local(int, unsigned char* address, int* port)
{
    bytes a = v4("192.168.77.2");
    std::copy(a.begin(), a.end(), address);
    *port = 40000;
    return 0;
}

// Notes the request with the current time, then queues the scripted answers behind whatever
// already waits. A datagram queued before the request is therefore read first.
int fake_send(int, const void* data, int n)
{
    const auto* p = static_cast<const unsigned char*>(data);
    sent.push_back({now_ms, bytes(p, p + n)});
    for (const arriving& a : gateway_answers(bytes(p, p + n)))
        queue.push_back(a);
    return n;
}

int fake_receive(int, unsigned char* buf, int size, udp_peer* from)
{
    if (queue.empty())
        return 0;
    arriving a = queue.front();
    queue.pop_front();
    *from = udp_peer{};
    from->version = 4;
    bytes address = v4(a.from);
    std::copy(address.begin(), address.end(), from->address);
    from->port = a.port;
    // Copies no more than the buffer holds but returns the full length of the datagram, so a
    // caller must not take the result for the number of bytes stored.
    std::copy(a.data.begin(), a.data.begin() + std::min<std::ptrdiff_t>(size, a.data.size()), buf);
    return static_cast<int>(a.data.size());
}

// Moves the test's time. A waiting datagram ends the wait at once and costs no time; with an empty
// queue the clock jumps to the deadline and the wait reports that it ran out. Seconds of
// retransmission thus pass without sleeping.
int fake_wait(const int*, int, std::uint64_t until)
{
    if (!queue.empty())
        return 1;
    EXPECT_NE(until, WAIT_FOREVER) << "a query waited without end";
    // Without a deadline there is no time to jump to, so the wait fails and the query can end.
    if (until == WAIT_FOREVER)
        return -1;
    // A deadline already past leaves the clock where it is, as time may not run backwards.
    now_ms = until > now_ms ? until : now_ms;
    return 0;
}

int fake_close(int)
{
    return 0;
}

int fake_error()
{
    return 0;
}

// Gives 0x11, 0x22, 0x33 and so on, so what the agent draws at random is the same in every run.
int fake_random(unsigned char* out, int n)
{
    for (int i = 0; i < n; i++)
        out[i] = static_cast<unsigned char>(0x11 * (i + 1));
    return 1;
}

// The kernel's route toward the Internet: through 192.168.77.1 on
// interface 2 for IPv4, without a gateway for IPv6.
int route_version;
int nl_open(int) { return 60; }
// Remembers the version for nl_receive, which has to answer in kind. The 100 is the sequence
// number that the scripted answer carries as well.
int nl_ask_route(int, int version, const unsigned char*)
{
    route_version = version;
    return 100;
}
int nl_receive(int, unsigned char* buf, int size, int)
{
    bytes m = route_version == 4
                  ? nlm::message(NL_NEWROUTE, 100,
                                 {nlm::rtmsg(AF_INET_, 32, 254, NL_RTN_UNICAST), nlm::attr(NL_RTA_OIF, nlm::u32(2)),
                                  nlm::attr(NL_RTA_GATEWAY, v4("192.168.77.1"))})
                  : nlm::route(NL_NEWROUTE, 100, 6, 2, {});
    std::copy(m.begin(), m.begin() + std::min<std::ptrdiff_t>(size, m.size()), buf);
    return static_cast<int>(m.size());
}
int nl_close(int) { return 0; }
int nl_error() { return 0; }

// Puts the scripted sockets, clock and UPnP table in place of the real ones, so detect_gateway
// runs whole, from the route lookup to the log line.
class GatewayQuery : public AgentTest {
protected:
    void TearDown() override
    {
        // Takes out the lambda that a test installed, so it does not outlive the test in the
        // global table.
        upnp = upnp_saved;
        AgentTest::TearDown();
    }
    upnp_ops upnp_saved{};

    void SetUp() override
    {
        AgentTest::SetUp();
        open_test_log();
        now_ms = 1000000;
        sent.clear();
        queue.clear();
        // Silence is the default. An empty std::function would throw when fake_send called it.
        gateway_answers = [](const bytes&) { return std::vector<arriving>{}; };
        control.clock_ms = fake_clock;
        // The table must be saved before the next line overwrites it.
        upnp_saved = upnp;
        upnp = {.built = false, .external_address = [](const unsigned char*, char*, int) { return UPNP_NONE; }};
        udp = {.open_to = fake_open_to, .open_group = nullptr, .local = fake_local, .send = fake_send,
               .receive = fake_receive, .wait = fake_wait, .close = fake_close, .error = fake_error,
               .random = fake_random};
        netlink.open = nl_open;
        netlink.ask_route = nl_ask_route;
        netlink.receive = nl_receive;
        netlink.close = nl_close;
        netlink.error = nl_error;
    }

    // The text is looked at only for DETECT_FOUND, and other results give an empty string, so one
    // comparison covers both halves.
    std::pair<detect_result, std::string> reading()
    {
        detected_address out{};
        detect_result r = detect_gateway(&out);
        return {r, r == DETECT_FOUND ? std::string(out.text) : std::string()};
    }
};

// Size and version byte are enough to tell the two kinds of request apart here, as a NAT-PMP
// request is just two zero bytes.
bool is_pcp(const bytes& b)
{
    return b.size() == PCP_MAP_SIZE && b[0] == 2;
}

}  // namespace

// A gateway that answers nothing: PCP sent at once and again after 3 s
// within 10%, NAT-PMP at 0, 250, 750, 1750 and 3750 ms of its own start, and the
// whole reading ends within the two bounds, 11 s.
TEST_F(GatewayQuery, SilentGatewayGetsEachProtocolsRetransmissionsWithinABound)
{
    std::uint64_t start = now_ms;
    EXPECT_EQ(reading().first, DETECT_NONE);
    // The checks below index up to sent[6], so a wrong count has to stop the test here.
    ASSERT_EQ(sent.size(), 7u);
    EXPECT_TRUE(is_pcp(sent[0].data) && is_pcp(sent[1].data));
    EXPECT_EQ(sent[0].at, start);
    EXPECT_GE(sent[1].at - start, 2700u);
    EXPECT_LE(sent[1].at - start, 3300u);
    std::uint64_t natpmp_start = sent[2].at;
    // PCP has 7 s in all. Its second request goes out after about 3 s, and the rest of the time is
    // spent waiting for an answer.
    EXPECT_EQ(natpmp_start - start, 7000u);
    // The gaps double: 250, 500, 1000 and 2000 ms.
    const std::uint64_t offsets[] = {0, 250, 750, 1750, 3750};
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(sent[2 + i].data, (bytes{0, 0}));
        EXPECT_EQ(sent[2 + i].at - natpmp_start, offsets[i]) << i;
    }
    // The 7 s of PCP and 4 s of NAT-PMP. The last request leaves at 10750 ms, so it is given only
    // 250 ms for an answer.
    EXPECT_EQ(now_ms - start, 11000u);
    EXPECT_EQ(strip_timestamps(log_text()),
              (std::vector<std::string>{"*** ERROR - No answer from the gateway 192.168.77.1 to PCP or NAT-PMP: "
                                        "DETECT4 should name a check service."}));
}

// What a connected socket keeps away is still no answer here: a datagram
// waiting before the request, one from another address or port, each
// naming another address; the gateway's own answer behind them is taken.
TEST_F(GatewayQuery, OnlyTheGatewaysAnswerToTheRequestSentIsTaken)
{
    // Right sender and right form: only its arrival before the request marks this one as no
    // answer.
    queue.push_back({natpmp(0, "198.51.100.66"), "192.168.77.1", GATEWAY_PORT});
    gateway_answers = [](const bytes& req) {
        // Version 0 with opcode 129 says that the gateway does not speak PCP, so the query turns
        // to NAT-PMP without sending PCP again.
        if (is_pcp(req))
            return std::vector<arriving>{{{0, 129, 0, 1, 0, 0, 0, 0}, "192.168.77.1", GATEWAY_PORT}};
        // The false answers come first, so taking the first datagram that parses would give
        // 198.51.100.66.
        return std::vector<arriving>{{natpmp(0, "198.51.100.66"), "192.168.77.3", GATEWAY_PORT},
                                     {natpmp(0, "198.51.100.66"), "192.168.77.1", GATEWAY_PORT + 1},
                                     {natpmp(0, "203.0.113.7"), "192.168.77.1", GATEWAY_PORT}};
    };
    EXPECT_EQ(reading(), std::make_pair(DETECT_FOUND, std::string("203.0.113.7")));
    EXPECT_EQ(sent.size(), 2u) << "PCP once, refused at once; NAT-PMP once";
}

// A PCP mapping made to read the address is removed at once: the same
// request with the same nonce and a lifetime of 0.
TEST_F(GatewayQuery, PcpMappingIsRemovedWithItsOwnNonce)
{
    // Needed for the log check at the end, since at 0 an address found without an outage before it
    // is not logged.
    agent.verbose = 1;
    gateway_answers = [](const bytes& req) {
        // Echoing the request makes nonce, protocol and port match whatever the agent chose. The
        // removal is answered in the same way.
        bytes answer = req;
        answer[1] |= 0x80;
        bytes a = v4("203.0.113.7");
        std::copy(a.begin(), a.end(), answer.begin() + 56);
        return std::vector<arriving>{{answer, "192.168.77.1", GATEWAY_PORT}};
    };
    EXPECT_EQ(reading(), std::make_pair(DETECT_FOUND, std::string("203.0.113.7")));
    ASSERT_EQ(sent.size(), 2u);
    bytes add = sent[0].data, remove = sent[1].data;
    EXPECT_EQ(bytes(add.begin() + 4, add.begin() + 8), (bytes{0, 0, 0, 120}));
    EXPECT_EQ(bytes(remove.begin() + 4, remove.begin() + 8), (bytes{0, 0, 0, 0}));
    // With the lifetime cleared, the two requests must agree in every other byte, the nonce
    // included, by which the gateway knows the mapping.
    add[4] = add[5] = add[6] = add[7] = 0;
    EXPECT_EQ(add, remove) << "the removal is another request than the mapping's";
    // The client address is the one from fake_local, written as an IPv4-mapped IPv6 address: ten
    // zero bytes, two of 0xff, then the four of IPv4.
    EXPECT_EQ(bytes(add.begin() + 8, add.begin() + 24), (bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 168, 77, 2}));
    EXPECT_EQ(strip_timestamps(log_text()),
              std::vector<std::string>{"IPv4 address 203.0.113.7 reported by the gateway 192.168.77.1 (PCP)."});
}

// A gateway silent to PCP and NAT-PMP whose UPnP IGD answers: only a public
// IPv4 address in its answer is taken, whatever else the text holds.
TEST_F(GatewayQuery, UpnpAnswerIsTakenOnlyAsAPublicIpv4Address)
{
    // Static, because a lambda stored in a plain function pointer cannot capture, yet must see the
    // text and kind of the current row.
    static std::string answer;
    static int kind;
    upnp = {.built = true, .external_address = [](const unsigned char*, char* out, int size) {
                std::snprintf(out, static_cast<std::size_t>(size), "%s", answer.c_str());
                return kind;
            }};
    const struct {
        int kind;
        const char* text;
        bool taken;
    } cases[] = {
        {UPNP_FOUND, "203.0.113.9", true},
        {UPNP_FOUND, "", false},
        {UPNP_EMPTY, "", false},
        {UPNP_FOUND, "not an address", false},
        {UPNP_FOUND, "203.0.113.9 ", false},
        {UPNP_FOUND, "0.0.0.0", false},
        {UPNP_FOUND, "100.64.0.1", false},
        {UPNP_FOUND, "192.168.1.1", false},
        {UPNP_FOUND, "2001:db8::1", false},
        {UPNP_FOUND, "255.255.255.255.255.255.255.255.255.2", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("UPnP answer \"") + c.text + "\"");
        answer = c.text;
        kind = c.kind;
        // Ends the outage that a refused row before may have left, so the rows do not depend on
        // their order.
        agent.detect_outage[FAMILY_IPV4] = 0;
        std::pair<detect_result, std::string> r = reading();
        // The refused rows may end in different results, so they are held only to not being
        // DETECT_FOUND.
        if (c.taken)
            EXPECT_EQ(r, std::make_pair(DETECT_FOUND, std::string(c.text)));
        else
            EXPECT_NE(r.first, DETECT_FOUND) << r.second;
    }
}
