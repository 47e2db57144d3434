// The interface reading and the change socket over a scripted routing socket: the
// choice among the kernel's addresses, every way a reading fails, what the
// log says of an outage, and what the change socket makes of the kernel's notices.
#include "detect/detect.h"
#include "netlink_messages.h"
#include "support/agent_fixture.h"

#include "state/state.h"
#include "platform/platform.h"

#include <arpa/inet.h>
#include <cerrno>
#include <deque>
#include <string>
#include <vector>

namespace {

using nlm::bytes;

// The fakes return these as the sequence numbers of the two requests, and a scripted answer must
// carry the matching one to be taken. Tests use another number, such as 7, for a stale answer.
constexpr int ROUTE_SEQ = 100;
constexpr int DUMP_SEQ = 101;
constexpr int FAKE_HANDLE = 40;

// The script: what each receive returns, in order; an empty datagram stands
// for "nothing came", a negative errno for a failure.
struct datagram {
    bytes data;
    // The error number, positive, that fake_receive leaves for fake_error while it returns -1.
    // When it is not 0, the data is not looked at.
    int err = 0;
};
std::deque<datagram> script;
// A negative value makes the next open fail.
int open_result = FAKE_HANDLE;
int last_err = 0;
// Successful opens and closes, compared after each reading to find a socket left open.
int opened = 0, closed = 0;
std::vector<int> asked_versions;

// A failed open leaves EMFILE behind, the 24 that the log lines name. Only an open that succeeds
// is counted, since a failed one has nothing to close.
int fake_open(int)
{
    if (open_result < 0)
        last_err = EMFILE;
    else
        opened++;
    return open_result;
}

int fake_ask_route(int, int version, const unsigned char*)
{
    asked_versions.push_back(version);
    return ROUTE_SEQ;
}

int fake_ask_addresses(int, int)
{
    return DUMP_SEQ;
}

// Plays the script one datagram per call, and an empty script returns 0 for nothing came. A
// failure returns -1 with its number in last_err, as the agent asks for the number separately.
int fake_receive(int, unsigned char* buf, int size, int)
{
    if (script.empty())
        return 0;
    datagram d = script.front();
    script.pop_front();
    if (d.err != 0) {
        last_err = d.err;
        return -1;
    }
    // A datagram larger than the buffer is reported as cut short and nothing is copied, so the
    // agent's buffer is not overrun.
    if (static_cast<int>(d.data.size()) > size) {
        last_err = NL_DATAGRAM_TRUNCATED;
        return -1;
    }
    std::copy(d.data.begin(), d.data.end(), buf);
    return static_cast<int>(d.data.size());
}

int fake_close(int)
{
    closed++;
    return 0;
}

int fake_descriptor(int h)
{
    return h;
}

int fake_error()
{
    return last_err;
}

// Interface 2 becomes "eth2", the name seen in the log lines. snprintf returns the length it
// wanted without the terminator, so the name fits only if that is below size.
int fake_name(int index, char* out, int size)
{
    return std::snprintf(out, static_cast<std::size_t>(size), "eth%d", index) < size;
}

// A colon decides between the 16 bytes of IPv6 and the 4 of IPv4. The text is printed if it does
// not parse.
bytes ip(const char* text)
{
    bool v6 = std::string(text).find(':') != std::string::npos;
    bytes b(v6 ? 16 : 4);
    EXPECT_EQ(::inet_pton(v6 ? AF_INET6 : AF_INET, text, b.data()), 1) << text;
    return b;
}

int version_of(const char* text)
{
    return std::string(text).find(':') != std::string::npos ? 6 : 4;
}

// An address of interface 2 in the dump.
bytes addr(const char* text, std::uint32_t flags = 0, std::uint32_t preferred = LIFETIME_FOREVER, int index = 2)
{
    // Carries the sequence number of the dump, without which the reading would pass the address
    // over as another request's. Version and address length both follow from the text.
    return nlm::address(NL_NEWADDR, DUMP_SEQ, version_of(text), static_cast<std::uint32_t>(index), ip(text), flags,
                        preferred, preferred);
}

// The kernel's answers: its route over interface 2 with prefsrc, then one
// dump datagram of the addresses and its end.
void script_reading(const char* prefsrc, std::initializer_list<bytes> addresses)
{
    // The version comes from prefsrc alone, so the addresses listed should be of the same one.
    int version = version_of(prefsrc);
    script.push_back({nlm::route(NL_NEWROUTE, ROUTE_SEQ, version, 2, ip(prefsrc))});
    bytes dump;
    for (const bytes& a : addresses)
        dump.insert(dump.end(), a.begin(), a.end());
    // The end mark closes the dump. Without it the reading would go on waiting and fail with a
    // timeout.
    bytes end = nlm::done(DUMP_SEQ);
    dump.insert(dump.end(), end.begin(), end.end());
    script.push_back({dump});
}

// Fills the routing socket table with the fakes and resets their script and counters, so a test
// needs only to push datagrams and call reading.
class Detect : public AgentTest {
protected:
    void SetUp() override
    {
        AgentTest::SetUp();
        open_test_log();
        script.clear();
        open_result = FAKE_HANDLE;
        last_err = 0;
        opened = closed = 0;
        asked_versions.clear();
        netlink = {
            .open = fake_open,
            .ask_route = fake_ask_route,
            .ask_addresses = fake_ask_addresses,
            .receive = fake_receive,
            .close = fake_close,
            .descriptor = fake_descriptor,
            .error = fake_error,
            .interface_name = fake_name,
        };
    }

    // One reading: its result and the address text.
    std::pair<detect_result, std::string> reading(int version)
    {
        detected_address out{};
        detect_result r = detect_interface(family_of_version(version), &out);
        // Checked after each reading, failed ones included, as a handle lost on an error path
        // would add up over the checks of a long-running agent.
        EXPECT_EQ(opened, closed) << "a reading left its socket open";
        // Answers left over would mean that the reading stopped early, for instance before the end
        // of the dump.
        EXPECT_TRUE(script.empty()) << "a reading left answers unread";
        // Keeps the leftovers of a failed case from feeding the next one.
        script.clear();
        return {r, r == DETECT_FOUND ? std::string(out.text) : std::string()};
    }

    std::vector<std::string> log_lines() { return strip_timestamps(log_text()); }
};

}  // namespace

// A usable address is public and on the route's interface; tentative, optimistic, deprecated and
// temporary ones are out, as is a preferred lifetime of 0. Among the rest the longest preferred
// lifetime wins, then the route's source, then the first in the dump. With 3600 s for 2001:db8::1
// and 7200 s for 2001:db8::2, the second is taken although the route names the first. Private or
// shared IPv4 alone means NAT, while unique-local IPv6 alone is merely no address.
TEST_F(Detect, ChoosesTheStablePublicAddressWithTheLongestLifetime)
{
    struct choice_case {
        const char* name;
        const char* prefsrc;  // the kernel's own choice
        // Messages that will share one datagram, in the order in which the kernel lists them. The
        // 4000000000 in one row is more than a signed 32-bit number holds, so a signed comparison
        // would take it for negative.
        std::vector<bytes> dump;
        detect_result result;
        // Null where no address is expected.
        const char* found;
    } cases[] = {
        {"IPv4 as the kernel would send", "203.0.113.7", {addr("203.0.113.7")}, DETECT_FOUND, "203.0.113.7"},
        {"a secondary IPv4 address counts", "192.0.2.9", {addr("192.0.2.9", 0x01)}, DETECT_FOUND, "192.0.2.9"},
        {"the route's source among equals", "198.51.100.2", {addr("198.51.100.1"), addr("198.51.100.2")},
         DETECT_FOUND, "198.51.100.2"},
        {"the first among equals without it", "203.0.113.99", {addr("198.51.100.1"), addr("198.51.100.2")},
         DETECT_FOUND, "198.51.100.1"},
        {"a public one beside a private one", "192.168.1.5", {addr("192.168.1.5"), addr("203.0.113.7")},
         DETECT_FOUND, "203.0.113.7"},
        {"private only: behind NAT", "192.168.1.5", {addr("192.168.1.5")}, DETECT_NAT, nullptr},
        {"shared (carrier-grade NAT) only", "100.64.3.4", {addr("100.64.3.4")}, DETECT_NAT, nullptr},
        {"link-local IPv4 only", "169.254.1.1", {addr("169.254.1.1")}, DETECT_NONE, nullptr},
        {"addresses of another interface", "203.0.113.7", {addr("203.0.113.7", 0, LIFETIME_FOREVER, 3)}, DETECT_NONE,
         nullptr},
        {"the stable one, not the kernel's temporary", "2001:db8::9f3:1",
         {addr("2001:db8::9f3:1", NL_F_TEMPORARY, 86000), addr("2001:db8::5", 0x100, 86400)}, DETECT_FOUND,
         "2001:db8::5"},
        {"a longer lifetime wins", "2001:db8::1", {addr("2001:db8::1", 0, 3600), addr("2001:db8::2", 0, 7200)},
         DETECT_FOUND, "2001:db8::2"},
        {"forever beats any lifetime", "2001:db8::1", {addr("2001:db8::1", 0, 4000000000u), addr("2001:db8::2")},
         DETECT_FOUND, "2001:db8::2"},
        {"tentative: still in its duplicate check", "2001:db8::5", {addr("2001:db8::5", NL_F_TENTATIVE)}, DETECT_NONE,
         nullptr},
        {"optimistic", "2001:db8::5", {addr("2001:db8::5", NL_F_OPTIMISTIC)}, DETECT_NONE, nullptr},
        {"failed its duplicate check", "2001:db8::5", {addr("2001:db8::5", NL_F_DADFAILED | NL_F_TENTATIVE)},
         DETECT_NONE, nullptr},
        {"deprecated", "2001:db8::5", {addr("2001:db8::5", NL_F_DEPRECATED, 0)}, DETECT_NONE, nullptr},
        {"a preferred lifetime run out", "2001:db8::5", {addr("2001:db8::5", 0, 0)}, DETECT_NONE, nullptr},
        {"temporary only", "2001:db8::7", {addr("2001:db8::7", NL_F_TEMPORARY, 600)}, DETECT_NONE, nullptr},
        {"unique-local and link-local pass over", "fd00::1",
         {addr("fd00::1"), addr("fe80::1"), addr("2001:db8::abc")}, DETECT_FOUND, "2001:db8::abc"},
        {"no private IPv6 is NAT", "fd00::1", {addr("fd00::1")}, DETECT_NONE, nullptr},
    };
    for (const choice_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears both versions, since the rows mix them and an outage would otherwise carry over
        // from one row to the next.
        agent.detect_outage[0] = agent.detect_outage[1] = 0;
        int version = version_of(c.prefsrc);
        // The same two datagrams as in script_reading, which takes an initializer list and so
        // cannot be given the vector of a row.
        script.push_back({nlm::route(NL_NEWROUTE, ROUTE_SEQ, version, 2, ip(c.prefsrc))});
        bytes dump;
        for (const bytes& a : c.dump)
            dump.insert(dump.end(), a.begin(), a.end());
        bytes end = nlm::done(DUMP_SEQ);
        dump.insert(dump.end(), end.begin(), end.end());
        script.push_back({dump});
        auto [r, text] = reading(version);
        EXPECT_EQ(r, c.result);
        EXPECT_EQ(text, c.found ? c.found : "");
        // The route has to be asked for in the version wanted, as the scripted answer would come
        // whatever was asked.
        EXPECT_EQ(asked_versions.back(), version);
    }
}

// Keeps two outcomes apart: DETECT_NONE, where the kernel answered that there is no route, and
// DETECT_FAILED, where no usable answer was had. ENETUNREACH therefore counts as an answer, while
// EPERM for the same query is a failure.
TEST_F(Detect, EveryWayTheKernelsAnswerFails)
{
    using namespace nlm;
    // A good route answer, put before the rows whose failure lies in the dump.
    bytes route4 = route(NL_NEWROUTE, ROUTE_SEQ, 4, 2, ip("203.0.113.7"));
    bytes good_dump = join({addr("203.0.113.7"), done(DUMP_SEQ)});
    struct failure_case {
        const char* name;
        int open;
        // In the last row the datagrams numbered 7 belong to older requests. Their end mark must
        // not end the dump, or the reading would stop before 203.0.113.7. The private address of
        // the first part must not settle the result either, as the public one comes only in the
        // second.
        std::vector<datagram> answers;
        detect_result result;
        // The one line expected in the log, empty for the row that succeeds. The numbers are those
        // of Linux, such as 110 for ETIMEDOUT, which stands for a script that ran dry.
        std::string line;
    } cases[] = {
        {"no routing socket", -1, {}, DETECT_FAILED,
         "*** ERROR 24 in detect_interface() opening the routing socket."},
        {"no route: unreachable network", FAKE_HANDLE, {{message(NL_ERROR, ROUTE_SEQ, {error_body(-ENETUNREACH)})}},
         DETECT_NONE, "*** ERROR - No IPv4 route toward the Internet."},
        {"an unreachable route", FAKE_HANDLE, {{route(NL_NEWROUTE, ROUTE_SEQ, 4, 2, {}, 254, 7)}}, DETECT_NONE,
         "*** ERROR - No IPv4 route toward the Internet."},
        {"a route query refused", FAKE_HANDLE, {{message(NL_ERROR, ROUTE_SEQ, {error_body(-EPERM)})}}, DETECT_FAILED,
         "*** ERROR 1 in detect_interface() asking the kernel for IPv4."},
        {"no answer to the route query", FAKE_HANDLE, {}, DETECT_FAILED,
         "*** ERROR 110 in detect_interface() asking the kernel for IPv4."},
        {"a failed receive", FAKE_HANDLE, {{{}, EIO}}, DETECT_FAILED,
         "*** ERROR 5 in detect_interface() asking the kernel for IPv4."},
        {"a dump that never ends", FAKE_HANDLE, {{route4}, {addr("203.0.113.7")}}, DETECT_FAILED,
         "*** ERROR 110 in detect_interface() asking the kernel for IPv4."},
        {"a dump refused", FAKE_HANDLE, {{route4}, {message(NL_ERROR, DUMP_SEQ, {error_body(-EBUSY)})}}, DETECT_FAILED,
         "*** ERROR 16 in detect_interface() asking the kernel for IPv4."},
        {"a dump datagram cut short", FAKE_HANDLE, {{route4}, {{}, NL_DATAGRAM_TRUNCATED}}, DETECT_FAILED,
         "*** ERROR 90 in detect_interface() asking the kernel for IPv4."},
        // Stale answers of other requests are passed over; a dump may take
        // several datagrams.
        {"stale answers, then a dump in two", FAKE_HANDLE,
         {{route(NL_NEWROUTE, 7, 4, 3, ip("198.51.100.1"))},
          {route4},
          {join({address(NL_NEWADDR, 7, 4, 2, ip("198.51.100.1")), done(7)})},
          {addr("192.168.0.2")},
          {good_dump}},
         DETECT_FOUND, ""},
    };
    for (const failure_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Forgets the outage of the row before. Two rows in succession expect the same line, and
        // the second would otherwise stay silent.
        reset_agent_state();
        ::unlink("ZEMORAL.LOG");
        // Comes after the file is removed, so the log holds the lines of this row alone.
        open_test_log();
        open_result = c.open;
        script.assign(c.answers.begin(), c.answers.end());
        auto [r, text] = reading(4);
        EXPECT_EQ(r, c.result);
        if (c.result == DETECT_FOUND) {
            EXPECT_EQ(text, "203.0.113.7");
            // An address found with no outage before it is not worth a line at VERBOSE 0.
            EXPECT_EQ(log_lines(), std::vector<std::string>{});
        } else {
            EXPECT_EQ(log_lines(), std::vector<std::string>{c.line});
        }
    }
}

// Fault: a host behind NAT logged the same line at every check, for months.
// An outage is said once, its end once, and each version has its own.
TEST_F(Detect, AnOutageIsSaidOnceAndItsEndOnce)
{
    const std::string nat =
        "*** ERROR - Private IPv4 address 192.168.1.5 on \"eth2\": the host is behind NAT, so DETECT4 should "
        "name a check service.";
    // Three equal readings, and only the first may write the line.
    for (int i = 0; i < 3; i++) {
        script_reading("192.168.1.5", {addr("192.168.1.5")});
        EXPECT_EQ(reading(4).first, DETECT_NAT);
    }
    // IPv6 starts an outage of its own while that of IPv4 still lasts.
    script_reading("2001:db8::5", {addr("2001:db8::5", NL_F_TENTATIVE)});
    EXPECT_EQ(reading(6).first, DETECT_NONE);
    script_reading("2001:db8::5", {addr("2001:db8::5")});
    EXPECT_EQ(reading(6).second, "2001:db8::5");
    // The end of the IPv6 outage must not have touched the one of IPv4. If both shared one mark,
    // this reading would log the NAT line again.
    script_reading("192.168.1.5", {addr("192.168.1.5")});
    EXPECT_EQ(reading(4).first, DETECT_NAT);
    // Ends the IPv4 outage and is logged; the same reading after it is not.
    script_reading("203.0.113.7", {addr("203.0.113.7")});
    EXPECT_EQ(reading(4).second, "203.0.113.7");
    script_reading("203.0.113.7", {addr("203.0.113.7")});
    EXPECT_EQ(reading(4).second, "203.0.113.7");
    EXPECT_EQ(log_lines(), (std::vector<std::string>{
                               nat,
                               "*** ERROR - No public IPv6 address on \"eth2\".",
                               "IPv6 address 2001:db8::5 found on \"eth2\".",
                               "IPv4 address 203.0.113.7 found on \"eth2\".",
                           }))
        << "at VERBOSE 0 an address found is said only when it ends an outage";
    // With VERBOSE at 1 the address is logged although no outage ended, which makes the fifth
    // line.
    agent.verbose.store(1);
    script_reading("203.0.113.7", {addr("203.0.113.7")});
    reading(4);
    EXPECT_EQ(log_lines().back(), "IPv4 address 203.0.113.7 found on \"eth2\".");
    EXPECT_EQ(log_lines().size(), 5u);
}

// Turns notices into a set of version bits, where 0 means that nothing of interest changed. When
// notices were dropped or cut short, what they said is unknown, so both versions count as changed.
// The local table alone is no change, and bytes that form no message are passed over without an
// error.
TEST_F(Detect, ChangeSocketTellsWhichVersionsChanged)
{
    using namespace nlm;
    struct changes_case {
        const char* name;
        // Notices answer no request, so the messages carry the sequence number 0.
        std::vector<datagram> notices;
        int changed;
    } cases[] = {
        {"nothing waiting", {}, 0},
        {"an IPv4 address added", {{address(NL_NEWADDR, 0, 4, 2, ip("203.0.113.7"))}}, CHANGED_IPV4},
        {"an IPv6 address removed", {{address(NL_DELADDR, 0, 6, 2, ip("2001:db8::5"))}}, CHANGED_IPV6},
        {"a default route moved", {{route(NL_NEWROUTE, 0, 4, 3, {})}, {route(NL_DELROUTE, 0, 6, 3, {})}},
         CHANGED_IPV4 | CHANGED_IPV6},
        {"the local table alone", {{route(NL_NEWROUTE, 0, 4, 2, ip("203.0.113.7"), NL_TABLE_LOCAL, 2)}}, 0},
        {"hostile bytes", {{bytes(40, 0xFF)}, {bytes{1, 2, 3}}}, 0},
        {"notices lost to a full socket", {{{}, NL_NOTICES_DROPPED}}, CHANGED_IPV4 | CHANGED_IPV6},
        {"a notice cut short", {{{}, NL_DATAGRAM_TRUNCATED}, {address(NL_NEWADDR, 0, 4, 2, ip("203.0.113.7"))}},
         CHANGED_IPV4 | CHANGED_IPV6},
    };
    // The reads below need the open socket, so a failure here ends the test.
    ASSERT_EQ(changes_open(), 1);
    EXPECT_EQ(changes_descriptor(), FAKE_HANDLE);
    for (const changes_case& c : cases) {
        SCOPED_TRACE(c.name);
        script.assign(c.notices.begin(), c.notices.end());
        // One call reads all that waits and joins the results: a new IPv4 route and a deleted IPv6
        // route give both bits.
        EXPECT_EQ(changes_read(), c.changed);
        EXPECT_TRUE(script.empty());
    }
    // Neither dropped notices nor garbage is logged, since the agent recovers by checking again.
    EXPECT_EQ(log_text(), "");

    // A storm never keeps the main thread: the rest waits for the next read.
    for (int i = 0; i < 1000; i++)
        script.push_back({address(NL_NEWADDR, 0, 4, 2, ip("203.0.113.7"))});
    EXPECT_EQ(changes_read(), CHANGED_IPV4);
    // A single call takes only part of the 1000 notices.
    EXPECT_FALSE(script.empty());
    // Makes the failure below the next thing read.
    script.clear();

    script.push_back({{}, EBADF});
    // A broken socket gives -1, which the caller can tell from the 0 of a quiet one.
    EXPECT_EQ(changes_read(), -1);
    EXPECT_EQ(log_lines(), std::vector<std::string>{"*** ERROR 9 in watch_read() reading the routing socket."});
    changes_close();
    // After the close the descriptor is -1, so the old handle is no longer offered for waiting.
    EXPECT_EQ(changes_descriptor(), -1);
    EXPECT_EQ(changes_read(), -1);
    // One open and one close over the whole run: neither the failed read nor the read after the
    // close may add a second, which could hit a handle reused by then.
    EXPECT_EQ(closed, 1);

    // Opening again after a close is allowed. When it fails, the result is 0 and the log names the
    // error.
    open_result = -1;
    EXPECT_EQ(changes_open(), 0);
    EXPECT_EQ(log_lines().back(), "*** ERROR 24 in watch_open() opening the routing socket.");
}
