// connect_socket: address and port lookup, the socket, the connect under the
// watchdog, and the words of every failure.
#include "state/state.h"
#include "net/net.h"
#include "platform/platform.h"
#include "support/agent_fixture.h"
#include "support/fake_stack.h"
#include "support/loopback_server.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using lines = std::vector<std::string>;

// Runs connect_socket against a scripted network stack and then against real loopback sockets,
// checking its return value, the exact log lines and the state it leaves in the global agent. The
// fake stack hands out socket 42, answers lookups and connects from fields the tests set
// beforehand, and records what it was asked, so a test sets the fields, calls once and compares
// the records. Tests that loop over rows install a new fake for each row and read only the log
// lines that row added. The loopback tests use real descriptors and count them to show that
// failures leave none open.
class ConnectFake : public AgentTest {
protected:
    void SetUp() override
    {
        AgentTest::SetUp();
        fake.install();
        open_test_log();
    }
    lines log() { return log_transcript(log_text()); }
    // What the log gained since it held `before` entries.
    lines log_since(std::size_t before)
    {
        // One copy is taken because log() returns a new vector on each call; begin and end from
        // two calls would belong to different vectors. The min keeps the start within the copy:
        // with `before` at 4 and 3 entries now, the result is empty.
        lines all = log();
        return lines(all.begin() + static_cast<long>(std::min(before, all.size())), all.end());
    }

    // Serves the tests that make a single call. Tests that loop over rows install a local fake
    // over this one.
    FakeStack fake;
};

// Port 0 asks for the service lookup, so the first log line still shows 0 while the last shows the
// port that was found.
TEST_F(ConnectFake, ServicePortLoggedAsFoundAndRecordFilled)
{
    // The progress lines show at this level. Tests that leave verbose alone expect nothing but the
    // error line.
    agent.verbose.store(1);
    fake.host_addresses = {"203.0.113.250"};
    fake.service_port = 28080;

    ASSERT_EQ(connect_socket("update.example", 0), 1);

    EXPECT_EQ(log(), (lines{
                         "Attempting to connect with \"update.example\" using port 0.",
                         "Host name \"update.example\" translated to \"203.0.113.250\".",
                         "Socket number 42 allocated.",
                         "Connected to \"update.example\" port 28080.",
                     }));
    EXPECT_EQ(fake.looked_up, lines{"update.example"});
    EXPECT_EQ(agent.sock.load(), 42);
    EXPECT_EQ(fake.connected_to.family, AF_INET_);
    EXPECT_EQ(fake.connected_to.port, htons(28080));
    // The address is compared byte by byte in memory order, which is network order, so the check
    // holds whatever the byte order of the host.
    const auto* octet = reinterpret_cast<const unsigned char*>(&fake.connected_to.addr);
    EXPECT_EQ((std::vector<int>{octet[0], octet[1], octet[2], octet[3]}), (std::vector<int>{203, 0, 113, 250}));
    for (unsigned char b : fake.connected_to.rest)
        EXPECT_EQ(b, 0) << "the rest of the record must be zero";
    // The fake notes the countdown at the moment of the connect. One entry of 30 shows both that
    // the watchdog was armed beforehand and that there was one connect call.
    EXPECT_EQ(fake.countdown_seen, std::vector<std::uint32_t>{30}) << "connect must run armed with 30 s";
    EXPECT_EQ(agent.countdown.load(), 0u) << "countdown must be cleared after the connect";
}

// 70000 is 0x11170, and its low 16 bits are 0x1170, or 4464. The opening line shows the port as
// the caller gave it, 70000, while the closing line and the address record carry 4464.
TEST_F(ConnectFake, DottedAddressUsedWithoutLookupAndPortTakenByLow16Bits)
{
    agent.verbose.store(1);
    struct row {
        const char* name;
        int port;
        int port_used;
    };
    const row rows[] = {{"10.1.2.3", 8080, 8080}, {"10.1.2.3", 70000, 70000 & 0xFFFF}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.port);
        // A new fake for each row starts the call counts and the recorded address afresh, so the
        // checks for zero lookups speak of this row alone.
        FakeStack f;
        f.install();
        // The log is shared by all rows, so its length is noted before the call to separate this
        // row's lines from the earlier ones.
        std::size_t before = log().size();
        ASSERT_EQ(connect_socket(r.name, r.port), 1);
        lines got = log_since(before);
        char first[128], last[128];
        std::snprintf(first, sizeof first, "Attempting to connect with \"%s\" using port %d.", r.name, r.port);
        std::snprintf(last, sizeof last, "Connected to \"%s\" port %d.", r.name, r.port_used);
        EXPECT_EQ(got, (lines{first, "Host name \"10.1.2.3\" translated to \"10.1.2.3\".", "Socket number 42 allocated.",
                              last}));
        EXPECT_EQ(f.calls.gethostbyname, 0) << "a dotted address needs no lookup";
        EXPECT_EQ(f.calls.getservbyname, 0) << "a port was given";
        EXPECT_EQ(f.connected_to.port, htons(static_cast<std::uint16_t>(r.port_used)));
        EXPECT_EQ(f.connected_to.addr, ::inet_addr("10.1.2.3"));
        // A successful call leaves 42 in sock. It is put back to -1 so that the next row does not
        // begin with the socket of a fake that is gone.
        agent.sock.store(-1);
    }
}

// inet_addr returns the all-ones value both for this address and for text it cannot parse. The
// dotted form is therefore taken for a host name and goes to the resolver, which here answers
// 10.9.8.7.
TEST_F(ConnectFake, AllOnesAddressIsLookedUpAsAName)
{
    agent.verbose.store(1);
    fake.host_addresses = {"10.9.8.7"};
    ASSERT_EQ(connect_socket("255.255.255.255", 1234), 1);
    EXPECT_EQ(fake.looked_up, lines{"255.255.255.255"});
    EXPECT_EQ(log().at(1), "Host name \"255.255.255.255\" translated to \"10.9.8.7\".");
}

// The failure comes before any socket exists, so sock must not be touched. The receive buffer is
// emptied all the same, which shows that the clearing does not depend on a successful connect.
TEST_F(ConnectFake, NoDnsRecordLeavesSockAndStillEmptiesTheBuffer)
{
    agent.verbose.store(1);
    fake.host_found = false;
    agent.sock.store(17);  // whatever it held stays
    // The buffer and both positions get values other than zero first; otherwise the zero checks
    // below would pass even if nothing had been cleared.
    std::memset(agent.rx_buf, 'x', sizeof agent.rx_buf);
    agent.rx_len = 100;
    agent.rx_pos = 5;

    EXPECT_EQ(connect_socket("nowhere.example", 0), 0);

    EXPECT_EQ(log(), (lines{
                         "Attempting to connect with \"nowhere.example\" using port 0.",
                         "*** ERROR in connect_socket() - no DNS record for \"nowhere.example\".",
                     }));
    EXPECT_EQ(fake.calls.socket, 0) << "no socket may be created";
    EXPECT_EQ(agent.sock.load(), 17);
    EXPECT_EQ(agent.rx_len, 0);
    EXPECT_EQ(agent.rx_pos, 0);
    for (unsigned char b : agent.rx_buf)
        ASSERT_EQ(b, 0) << "the receive buffer must be emptied on every call";
}

// A database without the service (a container without /etc/services) still
// gives the well-known port, plain or over TLS.
TEST_F(ConnectFake, NoServiceEntryGivesTheWellKnownPort)
{
    agent.verbose.store(1);
    // The third argument picks the fallback when the service lookup finds nothing: 80 for a plain
    // connection, 443 for TLS.
    for (int secure : {0, 1}) {
        SCOPED_TRACE(secure);
        FakeStack f;
        f.service_found = false;
        f.install();
        std::size_t before = log().size();
        ASSERT_EQ(connect_socket("update.example", 0, secure), 1);
        std::string port = secure ? "443" : "80";
        EXPECT_EQ(log_since(before).back(), "Connected to \"update.example\" port " + port + ".");
        EXPECT_EQ(f.tried, lines{"192.0.2.10 port " + port});
        agent.sock.store(-1);
    }
}

TEST_F(ConnectFake, SocketCreationFailure)
{
    fake.socket_error = 10024;
    EXPECT_EQ(connect_socket("update.example", 0), 0);
    // The whole log is compared, so this also shows that no progress line appears when verbose has
    // not been raised.
    EXPECT_EQ(log(), lines{"*** ERROR 10024 in connect_socket() attempting to allocate a socket."});
    EXPECT_EQ(agent.sock.load(), -1);
    EXPECT_EQ(fake.calls.connect, 0);
    EXPECT_EQ(fake.calls.soclose, 0) << "there is no socket to close";
}

// Each code of the connect table, formatted while sock still names the socket,
// which is then closed.
TEST_F(ConnectFake, ConnectFailureTable)
{
    struct row {
        int code;
        int port;
        const char* message;
    };
    // Codes 10049, 10051 and 10065 share one message. The last three rows have no wording of their
    // own and fall through to the general message, which gives the code and the port as the caller
    // passed it: 70000 stays 70000 here, not the 4464 that would go into the address record.
    const row rows[] = {
        {10037, 0, "*** ERROR in connect_socket() - Socket 42 in use by another process."},
        {10038, 0, "*** ERROR in connect_socket() - Invalid socket number: 42."},
        {10045, 0, "*** ERROR in connect_socket() - socket 42 does not support connect()."},
        {10047, 0, "*** ERROR in connect_socket() - \"srv.example\" does not support internet addressing."},
        {10049, 0, "*** ERROR in connect_socket() - \"srv.example\" is unreachable at this time."},
        {10051, 0, "*** ERROR in connect_socket() - \"srv.example\" is unreachable at this time."},
        {10065, 0, "*** ERROR in connect_socket() - \"srv.example\" is unreachable at this time."},
        {10055, 0, "*** ERROR in connect_socket() - no buffer space available."},
        {10056, 0, "*** ERROR in connect_socket() - Socket 42 is already connected."},
        {10060, 0, "*** ERROR in connect_socket() - connection timed out."},
        {10061, 0, "*** ERROR in connect_socket() - \"srv.example\" is not accepting connections at this time."},
        {10004, 0, "*** ERROR 10004 in connect_socket() connecting to \"srv.example\" using port 0."},
        {10054, 8080, "*** ERROR 10054 in connect_socket() connecting to \"srv.example\" using port 8080."},
        {11095, 70000, "*** ERROR 11095 in connect_socket() connecting to \"srv.example\" using port 70000."},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.code);
        FakeStack f;
        // One code is enough, because the default host has a single address and so there is a
        // single attempt.
        f.connect_errors = {r.code};
        f.install();
        std::size_t before = log().size();

        EXPECT_EQ(connect_socket("srv.example", r.port), 0);

        lines got = log_since(before);
        EXPECT_EQ(got, lines{r.message});
        EXPECT_EQ(f.closed, std::vector<int>{42}) << "the failed socket must be closed";
        EXPECT_EQ(agent.sock.load(), -1);
        EXPECT_EQ(agent.countdown.load(), 0u);
    }
}

// The message must show the pointer at full width in upper-case hex. On a 64-bit build that is 16
// digits, so 0x7FFC12345678 would appear as 00007FFC12345678.
TEST_F(ConnectFake, BadAddressShowsAllDigitsOfTheRecordAddress)
{
    fake.connect_errors = {10014};
    EXPECT_EQ(connect_socket("srv.example", 0), 0);
    char expected[160];
    // The star takes the field width from the argument list, two digits for each byte of a
    // pointer, so the expected text fits 32-bit and 64-bit builds alike.
    std::snprintf(expected, sizeof expected,
                  "*** ERROR in connect_socket() - Invalid sockaddr_in structure, address %0*" PRIXPTR ".",
                  static_cast<int>(2 * sizeof(void*)), reinterpret_cast<std::uintptr_t>(fake.connect_record_address));
    // This has to be an ASSERT: the next step indexes the first log entry and cuts off the fixed
    // prefix, which needs the line to be there and to have that form.
    ASSERT_EQ(log(), lines{expected});
    std::string digits = log()[0].substr(std::strlen("*** ERROR in connect_socket() - Invalid sockaddr_in structure, address "));
    digits.pop_back();  // the full stop
    EXPECT_EQ(digits.size(), 2 * sizeof(void*)) << digits;
    EXPECT_EQ(digits.find_first_not_of("0123456789ABCDEF"), std::string::npos) << digits;
    EXPECT_EQ(fake.closed, std::vector<int>{42});
    EXPECT_EQ(agent.sock.load(), -1);
}

// A name with several addresses: the families take turns from the first
// address's on, each within its own in the resolver's order; every attempt
// gets a line, and only when all fail does the last failure's message come.
TEST_F(ConnectFake, SeveralAddressesAreTriedWithTheFamiliesTakingTurns)
{
    agent.verbose.store(1);
    struct several_case {
        const char* name;
        std::vector<std::string> addresses;
        // Used up from the front, one code for each attempt. Once the queue is empty the next
        // attempt connects, so two codes mean that the third attempt succeeds.
        std::deque<int> errors;
        int result;
        lines tried;
        lines after_socket;  // the log from "Socket number 42 allocated." on, without it
    };
    const several_case cases[] = {
        {"IPv6 first, the third attempt connects",
         {"2001:db8::1", "2001:db8::2", "2001:db8::3", "192.0.2.1", "192.0.2.2"},
         {10061, 10051},
         1,
         {"[2001:db8::1] port 8080", "192.0.2.1 port 8080", "[2001:db8::2] port 8080"},
         {"Address \"2001:db8::1\" (IPv6), tried at 0 ms, failed at 0 ms with code 10061.",
          "Address \"192.0.2.1\" (IPv4), tried at 0 ms, failed at 0 ms with code 10051.",
          "Address \"2001:db8::2\" (IPv6), tried at 0 ms, connected at 0 ms.",
          "Connected to \"srv.example\" port 8080."}},
        {"IPv4 first, and it connects",
         {"192.0.2.1", "2001:db8::1", "192.0.2.2"},
         {},
         1,
         {"192.0.2.1 port 8080"},
         {"Address \"192.0.2.1\" (IPv4), tried at 0 ms, connected at 0 ms.",
          "Connected to \"srv.example\" port 8080."}},
        {"every address fails: the last failure's message",
         {"2001:db8::1", "192.0.2.1"},
         {10051, 10061},
         0,
         {"[2001:db8::1] port 8080", "192.0.2.1 port 8080"},
         {"Address \"2001:db8::1\" (IPv6), tried at 0 ms, failed at 0 ms with code 10051.",
          "Address \"192.0.2.1\" (IPv4), tried at 0 ms, failed at 0 ms with code 10061.",
          "*** ERROR in connect_socket() - \"srv.example\" is not accepting connections at this time."}},
    };
    for (const several_case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeStack f;
        f.host_addresses = c.addresses;
        f.connect_errors = c.errors;
        f.install();
        std::size_t before = log().size();

        EXPECT_EQ(connect_socket("srv.example", 0), c.result);

        lines got = log_since(before);
        // The checks below index entries 1 and 2 and build a range from entry 3, so a shorter log
        // must stop the test here.
        ASSERT_GE(got.size(), 3u);
        EXPECT_EQ(got[1], "Host name \"srv.example\" translated to " + std::to_string(c.addresses.size()) +
                              " addresses.");
        EXPECT_EQ(got[2], "Socket number 42 allocated.");
        EXPECT_EQ(lines(got.begin() + 3, got.end()), c.after_socket);
        EXPECT_EQ(f.tried, c.tried);
        EXPECT_EQ(f.calls.socket, 1) << "one handle for every attempt";
        // The family of the first address decides the kind of socket, even when addresses of the
        // other family follow. A colon in the text marks an IPv6 address.
        EXPECT_EQ(f.socket_domains.at(0), c.addresses[0].find(':') != std::string::npos ? AF_INET6_ : AF_INET_);
        // Arming anew for each address would give one entry per attempt. A single 30 means that
        // all the addresses share the same thirty seconds.
        EXPECT_EQ(f.countdown_seen, std::vector<std::uint32_t>{30}) << "the attempts are one armed call";
        EXPECT_EQ(agent.sock.load(), c.result == 1 ? 42 : -1);
        EXPECT_EQ(f.closed, c.result == 1 ? std::vector<int>{} : std::vector<int>{42});
        agent.sock.store(-1);
    }
}

// A bracketed IPv6 address is used as it stands, without a lookup; brackets
// around anything else are refused before a socket exists.
TEST_F(ConnectFake, BracketedIpv6AddressIsUsedWithoutLookup)
{
    agent.verbose.store(1);
    ASSERT_EQ(connect_socket("[2001:db8::7]", 8080), 1);
    // The brackets stay wherever the log repeats the caller's name. The translated address is
    // shown without them and marked as IPv6.
    EXPECT_EQ(log(), (lines{
                         "Attempting to connect with \"[2001:db8::7]\" using port 8080.",
                         "Host name \"[2001:db8::7]\" translated to \"2001:db8::7\" (IPv6).",
                         "Socket number 42 allocated.",
                         "Connected to \"[2001:db8::7]\" port 8080.",
                     }));
    EXPECT_EQ(fake.calls.gethostbyname, 0);
    EXPECT_EQ(fake.socket_domains, std::vector<int>{AF_INET6_});
    EXPECT_EQ(fake.tried, lines{"[2001:db8::7] port 8080"});
    agent.sock.store(-1);

    // The first three names end in a bracket and are refused as not being IPv6 addresses. The
    // fourth lacks its closing bracket, so it counts as an ordinary name and goes to the resolver.
    for (const char* name : {"[update.example]", "[]", "[192.0.2.1]", "[2001:db8::7"}) {
        SCOPED_TRACE(name);
        FakeStack f;
        // Matters for the unclosed name, which does get looked up: the lookup has to fail for the
        // "no DNS record" message to come.
        f.host_found = false;
        f.install();
        std::size_t before = log().size();
        EXPECT_EQ(connect_socket(name, 8080), 0);
        // The last character tells which of the two refusals to expect. None of the names is
        // empty, so there always is a last character.
        std::string why = name[std::strlen(name) - 1] == ']'
                              ? std::string("*** ERROR in connect_socket() - \"") + name + "\" is not an IPv6 address."
                              : std::string("*** ERROR in connect_socket() - no DNS record for \"") + name + "\".";
        EXPECT_EQ(log_since(before).back(), why);
        EXPECT_EQ(f.calls.socket, 0);
    }
}

// A connection that speaks TLS names its peer to the stack before the
// connect: the name as given, an IPv6 address without its brackets. A stack
// that refuses ends it there, the socket closed and nothing sent.
TEST_F(ConnectFake, SecureConnectionNamesItsPeerBeforeTheConnect)
{
    struct peer_case {
        const char* name;
        int secure;
        // The socket number and peer name of each request to prepare TLS, in order. An empty list
        // means that the stack was not asked.
        std::vector<std::pair<int, std::string>> secured;
    };
    const peer_case cases[] = {
        {"update.example", 1, {{42, "update.example"}}},
        {"[2001:db8::7]", 1, {{42, "2001:db8::7"}}},
        {"192.0.2.3", 1, {{42, "192.0.2.3"}}},
        {"update.example", 0, {}},
    };
    for (const peer_case& c : cases) {
        SCOPED_TRACE(c.name);
        // The secure flag is traced as well as the name, because update.example appears both with
        // TLS and without.
        SCOPED_TRACE(c.secure);
        FakeStack f;
        f.install();
        EXPECT_EQ(connect_socket(c.name, 0, c.secure), 1);
        EXPECT_EQ(f.secured, c.secured);
        agent.sock.store(-1);
    }

    struct refusal_case {
        int code;
        const char* message;
    };
    // One code has its own wording, for a stack that offers no TLS. Another code gives the general
    // message with its number.
    const refusal_case refusals[] = {
        {SOCEOPNOTSUPP, "*** ERROR in connect_socket() - TLS to \"update.example\" is not available in this build."},
        {10063, "*** ERROR 10063 in connect_socket() preparing TLS for \"update.example\"."},
    };
    for (const refusal_case& r : refusals) {
        SCOPED_TRACE(r.code);
        FakeStack f;
        f.secure_error = r.code;
        f.install();
        std::size_t before = log().size();
        EXPECT_EQ(connect_socket("update.example", 0, 1), 0);
        // Comparing all the new lines shows that the refusal is reported once and that no connect
        // failure is logged after it.
        EXPECT_EQ(log_since(before), lines{r.message});
        EXPECT_EQ(f.calls.connect, 0) << "nothing may leave once TLS is refused";
        EXPECT_EQ(f.closed, std::vector<int>{42});
        EXPECT_EQ(agent.sock.load(), -1);
    }
}

// A host whose stack has no IPv6 sockets still reaches a name's IPv4 address.
TEST_F(ConnectFake, StackWithoutIpv6SocketsTakesTheOtherFamilysSocket)
{
    fake.missing_domains = {AF_INET6_};
    fake.host_addresses = {"2001:db8::1", "192.0.2.1"};
    // The fake does not check an address against the socket's family, so the failure of the IPv6
    // address on an IPv4 socket is scripted. The queue is then empty and the IPv4 attempt
    // connects.
    fake.connect_errors = {SOCEAFNOSUPPORT};
    ASSERT_EQ(connect_socket("srv.example", 80), 1);
    // The IPv6 socket is asked for first because the first address is IPv6. When that is refused,
    // a second request is made for the other family.
    EXPECT_EQ(fake.socket_domains, (std::vector<int>{AF_INET6_, AF_INET_}));
    // The IPv6 address keeps its turn although the socket is now an IPv4 one. It fails, and the
    // loop moves on to the address that can work.
    EXPECT_EQ(fake.tried, (lines{"[2001:db8::1] port 80", "192.0.2.1 port 80"}));
    agent.sock.store(-1);
}

// ---- over real loopback -----------------------------------------------------

class ConnectLoopback : public LoopbackAgentTest {
protected:
    lines log() { return log_transcript(log_text()); }
};

TEST_F(ConnectLoopback, RefusedConnectionIsReportedAndClosed)
{
    // A port bound but not listening answers every connect with a reset.
    int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in addr is still 0, so the kernel picks a free one. The holder stays open through
    // the connect to keep another process from listening on that port.
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
    int port = ntohs(addr.sin_port);
    // Counted once the holder is open, so that a socket left behind by connect_socket is the one
    // thing that can raise the number.
    int fds = open_fds();

    EXPECT_EQ(connect_socket("127.0.0.1", port), 0);

    // Must be compared before the holder is closed, since closing it would lower the count and
    // could hide a leaked socket.
    EXPECT_EQ(open_fds(), fds) << "the refused socket must not stay open";
    ::close(holder);
    lines got = log();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), "*** ERROR in connect_socket() - \"127.0.0.1\" is not accepting connections at this time.");
    EXPECT_EQ(agent.sock.load(), -1);
}

TEST_F(ConnectLoopback, ConnectsToTheGivenPort)
{
    LoopbackServer server({{"", scripted_reply::CLOSE, 0, false}});
    ASSERT_TRUE(server.listening());
    ASSERT_EQ(connect_socket("127.0.0.1", server.port()), 1);
    // The kernel chooses the descriptor here, so the test can say no more than that there is one.
    EXPECT_NE(agent.sock.load(), -1);
    EXPECT_EQ(log().back(), "Connected to \"127.0.0.1\" port " + std::to_string(server.port()) + ".");
    // The kernel can complete the handshake before the server's thread has taken the connection,
    // so the test waits for the server instead of looking once.
    EXPECT_TRUE(server.wait_for_connections(1, 5000)) << "the server saw no connection";
}

// The plain stack carries no TLS: a connection that asks for it never reaches
// the peer, and leaves no descriptor behind.
TEST_F(ConnectLoopback, PlainStackRefusesTls)
{
    LoopbackServer server({{"", scripted_reply::CLOSE, 0, false}});
    ASSERT_TRUE(server.listening());
    // Selects the plain POSIX stack explicitly, since the refusal under test is that stack's own.
    tcpip = tcpip_posix;
    // Taken after the server has begun to listen, so its listening socket is already part of the
    // count.
    int fds = open_fds();
    EXPECT_EQ(connect_socket("127.0.0.1", server.port(), 1), 0);
    EXPECT_EQ(log().back(), "*** ERROR in connect_socket() - TLS to \"127.0.0.1\" is not available in this build.");
    EXPECT_EQ(agent.sock.load(), -1);
    EXPECT_EQ(open_fds(), fds);
}

// Kept at namespace scope because the stack's entry is a plain function pointer, which cannot
// carry captured state.
int service_port = 0;
// Stands in for the service lookup: it ignores both names, reports success and answers with the
// test server's port, so that port 0 leads to a server on an arbitrary port.
int service_at_test_port(const char*, const char*, serv_entry* out)
{
    // The port goes into the entry in network byte order, as getservbyname delivers it.
    out->s_port = htons(static_cast<std::uint16_t>(service_port));
    return 1;
}

TEST_F(ConnectLoopback, NameAndServicePortResolvedByTheStack)
{
    LoopbackServer server({{"", scripted_reply::CLOSE, 0, false}});
    ASSERT_TRUE(server.listening());
    service_port = server.port();
    // Replaces this one entry of the stack. The lookup of localhost and the connect itself remain
    // real.
    tcpip.getservbyname = service_at_test_port;

    ASSERT_EQ(connect_socket("localhost", 0), 1);

    // Where the system's localhost is ::1 too, that one is refused first.
    lines got = log();
    ASSERT_GE(got.size(), 4u);
    EXPECT_EQ(got[0], "Attempting to connect with \"localhost\" using port 0.");
    // Four lines mean a single address: the attempt, the translation, the socket and the
    // connection. With several addresses each attempt adds a line, so two addresses give six, and
    // the translation line then gives a count in place of the address.
    if (got.size() == 4u)
        EXPECT_EQ(got[1], "Host name \"localhost\" translated to \"127.0.0.1\".");
    else
        EXPECT_EQ(got[1].rfind("Host name \"localhost\" translated to ", 0), 0u) << got[1];
    // Holds in both cases, because the socket line comes straight after the translation and before
    // any line about an attempt.
    EXPECT_EQ(got[2], "Socket number " + std::to_string(agent.sock.load()) + " allocated.");
    EXPECT_EQ(got.back(), "Connected to \"localhost\" port " + std::to_string(server.port()) + ".");
}

}  // namespace
