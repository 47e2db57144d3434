// The real stack in a network of the test's own: the resolver's addresses of
// both families in its order, and connect_socket's race over them against
// servers on ::1 only, on 127.0.0.1 only, on both and on neither, past an
// address that swallows every packet, and under the watchdog's cancel.
#include "state/state.h"
#include "net/net.h"
#include "netns.h"
#include "platform/platform.h"
#include "support/agent_fixture.h"
#include "support/fake_stack.h"
#include "support/loopback_server.h"

#include <chrono>
#include <memory>
#include <regex>
#include <thread>

namespace {

// The open descriptors once they come to expected, or after 2 s as they are:
// the server's end of a connection is this process's too, until its thread
// has closed it.
int settled_fds(int expected)
{
    int open = open_fds();
    for (int waited_ms = 0; open != expected && waited_ms < 2000; waited_ms++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        open = open_fds();
    }
    return open;
}

using lines = std::vector<std::string>;
using clock_type = std::chrono::steady_clock;

// Every time in milliseconds as "N ms", which timing decides.
std::string without_times(const std::string& record)
{
    static const std::regex ms("[0-9]+ ms");
    return std::regex_replace(record, ms, "N ms");
}

// The first time of the record's "tried at N ms", or -1.
int tried_at(const std::string& record)
{
    static const std::regex tried("tried at ([0-9]+) ms");
    std::smatch m;
    return std::regex_search(record, m, tried) ? std::stoi(m[1]) : -1;
}

class DualStack : public LoopbackAgentTest {
protected:
    void SetUp() override
    {
        LoopbackAgentTest::SetUp();
        REQUIRE_NETNS();
    }
    // The log since it held `from` records, the watchdog's countdown left out.
    lines log_since(std::size_t from)
    {
        lines all = log_transcript(log_text());
        lines out;
        for (std::size_t i = from; i < all.size(); i++)
            if (all[i].find(" seconds remaining for socket ") == std::string::npos)
                out.push_back(all[i]);
        return out;
    }
    std::size_t log_size() { return log_transcript(log_text()).size(); }
};

}  // namespace

// The names of the namespace's hosts file through getaddrinfo: every address
// of both families, IPv6 first by the resolver's own rules, at most eight.
TEST_F(DualStack, ResolverGivesEveryAddressOfBothFamiliesInItsOrder)
{
    struct name_case {
        const char* name;
        lines addresses;
    };
    const name_case cases[] = {
        {"localhost", {"::1", "127.0.0.1"}},
        {netns::dual_name, {"::1", "127.0.0.1"}},
        {netns::v6only_name, {"::1"}},
        {netns::silent_name, {"2001:db8::2", "127.0.0.1"}},
        {"many.zemoral.test",
         {"127.0.0.11", "127.0.0.12", "127.0.0.13", "127.0.0.14", "127.0.0.15", "127.0.0.16", "127.0.0.17",
          "127.0.0.18"}},
        {"nowhere.zemoral.test", {}},
    };
    for (const name_case& c : cases) {
        SCOPED_TRACE(c.name);
        host_entry host{};
        int found = tcpip.gethostbyname(c.name, &host);
        EXPECT_EQ(found, c.addresses.empty() ? 0 : 1);
        lines got;
        for (int i = 0; found && i < host.h_count; i++) {
            char text[ADDRESS_TEXT_SIZE];
            address_text(&host.h_addr_list[i], text, sizeof text);
            got.push_back(text);
            EXPECT_EQ(host.h_addr_list[i].family, got.back().find(':') != std::string::npos ? AF_INET6_ : AF_INET_);
        }
        EXPECT_EQ(got, c.addresses);
    }
}

// Servers on ::1, on 127.0.0.1, on both or on neither, all on one port: the
// first address to answer carries the connection, an address that refuses
// costs nothing, and no attempt's socket is left open.
TEST_F(DualStack, FirstAddressToAnswerCarriesTheConnection)
{
    struct race_case {
        const char* name;
        bool on_v6, on_v4;
        int result;
        lines records;  // from the translation on, times as "N ms"
    };
    const race_case cases[] = {
        {"[::1]", true, false, 1,
         {"Host name \"[::1]\" translated to \"::1\" (IPv6).", "Socket number S allocated.",
          "Connected to \"[::1]\" port " + netns::port_text() + "."}},
        {"127.0.0.1", false, true, 1,
         {"Host name \"127.0.0.1\" translated to \"127.0.0.1\".", "Socket number S allocated.",
          "Connected to \"127.0.0.1\" port " + netns::port_text() + "."}},
        {netns::v6only_name, true, true, 1,
         {"Host name \"v6only.zemoral.test\" translated to \"::1\" (IPv6).", "Socket number S allocated.",
          "Connected to \"v6only.zemoral.test\" port " + netns::port_text() + "."}},
        {netns::dual_name, true, true, 1,
         {"Host name \"dual.zemoral.test\" translated to 2 addresses.", "Socket number S allocated.",
          "Address \"::1\" (IPv6), tried at N ms, connected at N ms.",
          "Connected to \"dual.zemoral.test\" port " + netns::port_text() + "."}},
        {netns::dual_name, false, true, 1,
         {"Host name \"dual.zemoral.test\" translated to 2 addresses.", "Socket number S allocated.",
          "Address \"::1\" (IPv6), tried at N ms, failed at N ms with code 10061.",
          "Address \"127.0.0.1\" (IPv4), tried at N ms, connected at N ms.",
          "Connected to \"dual.zemoral.test\" port " + netns::port_text() + "."}},
        {netns::dual_name, true, false, 1,
         {"Host name \"dual.zemoral.test\" translated to 2 addresses.", "Socket number S allocated.",
          "Address \"::1\" (IPv6), tried at N ms, connected at N ms.",
          "Connected to \"dual.zemoral.test\" port " + netns::port_text() + "."}},
        {netns::dual_name, false, false, 0,
         {"Host name \"dual.zemoral.test\" translated to 2 addresses.", "Socket number S allocated.",
          "Address \"::1\" (IPv6), tried at N ms, failed at N ms with code 10061.",
          "Address \"127.0.0.1\" (IPv4), tried at N ms, failed at N ms with code 10061.",
          "*** ERROR in connect_socket() - \"dual.zemoral.test\" is not accepting connections at this time."}},
    };
    for (const race_case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.on_v6 ? " on ::1" : "") + (c.on_v4 ? " on 127.0.0.1" : ""));
        const scripted_reply accept_only{"", scripted_reply::CLOSE, 0, false};
        std::unique_ptr<LoopbackServer> v6, v4;
        if (c.on_v6) {
            v6 = std::make_unique<LoopbackServer>(std::vector<scripted_reply>{accept_only}, netns::port, "::1");
            ASSERT_TRUE(v6->listening());
        }
        if (c.on_v4) {
            v4 = std::make_unique<LoopbackServer>(std::vector<scripted_reply>{accept_only}, netns::port, "127.0.0.1");
            ASSERT_TRUE(v4->listening());
        }
        int fds = open_fds();
        std::size_t from = log_size();

        EXPECT_EQ(connect_socket(c.name, netns::port), c.result);

        lines got;
        for (const std::string& r : log_since(from + 1))
            got.push_back(without_times(std::regex_replace(r, std::regex("^Socket number [0-9]+ "), "Socket number S ")));
        EXPECT_EQ(got, c.records);
        if (c.result == 1) {
            EXPECT_TRUE((c.on_v6 ? v6 : v4)->wait_for_connections(1, 5000));
        }
        EXPECT_EQ(settled_fds(fds + c.result * 2), fds + c.result * 2)
            << "only the connection's socket and its wake-up stay open";
        if (c.result == 1)
            tcpip.soclose(agent.sock.load());
        agent.sock.store(-1);
    }
}

// The first address swallows every packet: the second is tried beside it
// once the first has had its 250 ms alone, and wins long before the
// watchdog would end the first.
TEST_F(DualStack, AddressThatNeverAnswersHoldsTheNextBackByTheAttemptDelayOnly)
{
    LoopbackServer v4({{"", scripted_reply::CLOSE, 0, false}}, netns::port, "127.0.0.1");
    ASSERT_TRUE(v4.listening());
    int fds = open_fds();
    std::size_t from = log_size();
    auto t0 = clock_type::now();

    ASSERT_EQ(connect_socket(netns::silent_name, netns::port), 1);

    double took = std::chrono::duration<double>(clock_type::now() - t0).count();
    lines got = log_since(from);
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(without_times(got[3]), "Address \"2001:db8::2\" (IPv6), tried at N ms, dropped at N ms: another one "
                                     "answered first.");
    EXPECT_EQ(without_times(got[4]), "Address \"127.0.0.1\" (IPv4), tried at N ms, connected at N ms.");
    EXPECT_GE(tried_at(got[4]), CONNECT_ATTEMPT_DELAY_MS) << "the IPv6 attempt had its time alone";
    EXPECT_LT(tried_at(got[4]), CONNECT_ATTEMPT_DELAY_MS + 1000);
    EXPECT_LT(took, 5.0) << "the connect waited for the address that never answers";
    EXPECT_TRUE(v4.wait_for_connections(1, 5000));
    EXPECT_EQ(settled_fds(fds + 2), fds + 2) << "the dropped attempt's socket is closed";
    tcpip.soclose(agent.sock.load());
    agent.sock.store(-1);
}

// No address answers: the watchdog's cancel, forced here tick by tick, ends
// every attempt under way at once, and each says so.
TEST_F(DualStack, WatchdogCancelEndsEveryAttemptAtOnce)
{
    int fds = open_fds();
    std::size_t from = log_size();
    std::thread ticker([fds] {
        // Both attempts under way: the handle's socket and wake-up, and one
        // socket per attempt.
        for (int i = 0; i < 5000 && open_fds() < fds + 4; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        for (int i = 0; i < 40 && agent.countdown.load() != 0; i++)
            monitor_tick();
    });
    auto t0 = clock_type::now();
    int rc = connect_socket(netns::mute_name, netns::port);
    ticker.join();
    double took = std::chrono::duration<double>(clock_type::now() - t0).count();

    EXPECT_EQ(rc, 0);
    EXPECT_LT(took, 10.0);
    lines got;
    for (const std::string& r : log_since(from + 3))
        got.push_back(without_times(r));
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].rfind("*** ERROR - Timed out operation on socket ", 0), 0u) << got[0];
    EXPECT_EQ(got[1], "Address \"2001:db8::2\" (IPv6), tried at N ms, failed at N ms with code 10004.");
    EXPECT_EQ(got[2], "Address \"198.51.100.2\" (IPv4), tried at N ms, failed at N ms with code 10004.");
    EXPECT_EQ(got[3], "*** ERROR 10004 in connect_socket() connecting to \"mute.zemoral.test\" using port " +
                          netns::port_text() + ".");
    EXPECT_EQ(open_fds(), fds) << "every attempt's socket is closed";
    EXPECT_EQ(agent.sock.load(), -1);
}
