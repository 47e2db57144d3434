// The agent following the public address that the LAN's gateway reports:
// the test's own gateway (test_gateway.h) in a second namespace behind a
// veth pair answers PCP and NAT-PMP as each case scripts, changes its
// address on request and announces it. Each wait is bounded and polls for
// the gateway's or the service's record of what it waits for.
#include "follow_fixture.h"
#include "test_gateway.h"

#include "platform/platform.h"

#include <sys/syscall.h>

namespace {

const char gateway_found_pcp[] = "IPv4 address 203.0.113.7 reported by the gateway 192.168.77.1 (PCP).";
const char gateway_found_natpmp[] = "IPv4 address 203.0.113.7 reported by the gateway 192.168.77.1 (NAT-PMP).";
const char not_sent[] = "*** ERROR - No address detected: update of \"myhost\" not sent.";

class Gateway : public Follow {
protected:
    // body in a network of its own with the scripted gateway up.
    void with_gateway(const gateway_script& script, const std::function<void(Service&, TestGateway&)>& body)
    {
        in_own_network([&](Service& service) {
            TestGateway gateway(script, case_dir_);
            ASSERT_TRUE(gateway.ready()) << "the test's gateway did not start";
            body(service, gateway);
        });
    }

    // Waits until the agent has read every datagram sent to the
    // announcements' port, then past the longest that notices may hold the
    // addresses' reread back: what it was to ask, it has asked by then.
    static void until_read_and_reread()
    {
        for (int waited = 0; waited < ARRIVAL_MS && udp_queued(5350) > 0; waited += 5)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(udp_queued(5350), 0) << "the agent left announcements unread";
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    }
};

const lines pcp_query = {"PCP MAP 120", "PCP MAP 0"};

}  // namespace

// Single mode asks the gateway once: PCP first (its mapping removed again),
// NAT-PMP where PCP is not spoken; an address that is not public, or no
// answer at all, is said in plain words and nothing is sent.
TEST_F(Gateway, AsksPcpThenNatPmpAndSendsOnlyAPublicAddress)
{
    struct gateway_case {
        const char* name;
        gateway_script script;
        bool routed;
        const char* request;  // the update that arrives; null: none
        lines asked;          // what the gateway was asked
        lines said;
    };
    gateway_script natpmp_only;
    natpmp_only.pcp = false;
    gateway_script carrier_grade;
    carrier_grade.address = "100.64.0.9";
    gateway_script closed;
    closed.listening = false;
    gateway_script private_natpmp = natpmp_only;
    private_natpmp.address = "10.0.0.2";
    const gateway_case cases[] = {
        {"PCP", {}, true, "203.0.113.7", pcp_query, {gateway_found_pcp}},
        {"NAT-PMP alone", natpmp_only, true, "203.0.113.7", {"PCP MAP 120", "NAT-PMP"}, {gateway_found_natpmp}},
        {"carrier-grade NAT",
         carrier_grade,
         true,
         nullptr,
         {"PCP MAP 120", "PCP MAP 0", "NAT-PMP"},
         {"*** ERROR - No public IPv4 address behind the gateway 192.168.77.1: it reports 100.64.0.9 (PCP), the "
         "provider's carrier-grade NAT or another router is before it; publish IPv6 with DETECT6, or ask a "
         "check service.",
          not_sent}},
        {"a router behind another",
         private_natpmp,
         true,
         nullptr,
         {"PCP MAP 120", "NAT-PMP"},
         {"*** ERROR - No public IPv4 address behind the gateway 192.168.77.1: it reports 10.0.0.2 (NAT-PMP), the "
         "provider's carrier-grade NAT or another router is before it; publish IPv6 with DETECT6, or ask a "
         "check service.",
          not_sent}},
        {"no answer",
         closed,
         true,
         nullptr,
         {},
         {upnp.built ? "*** ERROR - No answer from the gateway 192.168.77.1 to PCP, NAT-PMP or UPnP IGD: DETECT4 "
                       "should name a check service."
                     : "*** ERROR - No answer from the gateway 192.168.77.1 to PCP or NAT-PMP: DETECT4 should name a "
                       "check service.",
          not_sent}},
        {"no default gateway",
         {},
         false,
         nullptr,
         {},
         {"*** ERROR - No IPv4 default gateway to ask for the public address.", not_sent}},
    };
    for (const gateway_case& c : cases) {
        SCOPED_TRACE(c.name);
        with_gateway(c.script, [&](Service& service, TestGateway& gateway) {
            if (!c.routed)
                ip("route del default");
            lines records = run_single("agent", "DETECT4: gateway\n", c.request != nullptr ? 0 : 8);
            for (const std::string& line : c.said)
                EXPECT_EQ(count(records, line), 1) << line << "\n" << show(records);
            EXPECT_EQ(gateway.requests(), c.asked);
            EXPECT_EQ(service.requests(), answered_once(c.request));
        });
    }
}

// A datagram that is not the gateway's answer to the request sent is never
// read as one: the right answer behind it is taken, and a refusal is a
// refusal whatever address it names.
TEST_F(Gateway, HostileRepliesAreNotTaken)
{
    struct hostile_case {
        const char* hostile;
        bool pcp;
        const char* request;  // null: none
        const char* said;
    };
    const hostile_case cases[] = {
        {"short", false, "203.0.113.7", gateway_found_natpmp},
        {"long", false, "203.0.113.7", gateway_found_natpmp},
        {"opcode", false, "203.0.113.7", gateway_found_natpmp},
        {"other-port", false, "203.0.113.7", gateway_found_natpmp},
        {"other-address", false, "203.0.113.7", gateway_found_natpmp},
        {"nonce", true, "203.0.113.7", gateway_found_pcp},
        {"result", false, nullptr,
         "*** ERROR - No public IPv4 address from the gateway 192.168.77.1 (NAT-PMP result 2): without one, "
         "publish IPv6 with DETECT6, or ask a check service."},
    };
    for (const hostile_case& c : cases) {
        SCOPED_TRACE(c.hostile);
        gateway_script script;
        script.pcp = c.pcp;
        script.hostile = c.hostile;
        with_gateway(script, [&](Service& service, TestGateway&) {
            lines records = run_single("agent", "DETECT4: gateway\n", c.request != nullptr ? 0 : 8);
            EXPECT_EQ(count(records, c.said), 1) << show(records);
            EXPECT_EQ(service.requests(), answered_once(c.request));
            for (const std::string& r : records)
                EXPECT_EQ(r.find("198.51.100.66"), std::string::npos) << r;
        });
    }
}

// The gateway's announcement of a new address is an update at once, with
// no poll: the agent asks again, and only then sends.
TEST_F(Gateway, AnnouncedChangeIsSentAtOnce)
{
    with_gateway({}, [&](Service& service, TestGateway& gateway) {
        Periodic agent(*this, "agent", "DETECT4: gateway\n");
        ASSERT_TRUE(service.wait_for(1)) << service.output();
        gateway.command("address 198.51.100.9");
        ASSERT_TRUE(service.wait_for(2)) << service.output();
        lines records = agent.stop();
        EXPECT_EQ(service.requests(), (lines{answered("203.0.113.7"), answered("198.51.100.9")}));
        EXPECT_EQ(gateway.requests(), (lines{"PCP MAP 120", "PCP MAP 0", "PCP MAP 120", "PCP MAP 0"}));
        EXPECT_EQ(count(records, "IPv4 address is now 198.51.100.9 (was 203.0.113.7)."), 1) << show(records);
    });
}

// Announcements: a stranger's is dropped, a flood is one query, an epoch
// that goes back (the gateway restarted) is one query like any other.
TEST_F(Gateway, AnnouncementsAskAgainOnlyFromTheGatewayAndOncePerBurst)
{
    struct announce_case {
        const char* name;
        lines commands;
        std::size_t queries;  // queries after the first
    };
    const announce_case cases[] = {
        {"a stranger's", {"stranger"}, 0},
        {"a stranger's over IPv6", {"stranger6"}, 0},
        {"a flood", {"flood 200"}, 1},
        {"an epoch going back", {"epoch 5"}, 1},
    };
    for (const announce_case& c : cases) {
        SCOPED_TRACE(c.name);
        with_gateway({}, [&](Service& service, TestGateway& gateway) {
            Periodic agent(*this, "agent", "DETECT4: gateway\n");
            ASSERT_TRUE(service.wait_for(1)) << service.output();
            ASSERT_TRUE(gateway.wait_for(2));
            for (const std::string& command : c.commands)
                gateway.command(command);
            until_read_and_reread();
            EXPECT_EQ(gateway.requests().size(), 2 * (1 + c.queries)) << show(gateway.requests());
            // Still following: the gateway's own announcement of a change is heard.
            gateway.command("address 198.51.100.9");
            ASSERT_TRUE(service.wait_for(2)) << service.output();
            agent.stop();
            EXPECT_EQ(service.requests(), (lines{answered("203.0.113.7"), answered("198.51.100.9")}));
        });
    }
}

// PCP's ANNOUNCE over IPv6 from the gateway's link-local address (the IPv6
// default router) is heard as over IPv4.
TEST_F(Gateway, AnnouncementOverIpv6IsHeard)
{
    with_gateway({}, [&](Service& service, TestGateway& gateway) {
        Periodic agent(*this, "agent", "DETECT4: gateway\n");
        ASSERT_TRUE(service.wait_for(1)) << service.output();
        gateway.command("address6 198.51.100.9");
        ASSERT_TRUE(service.wait_for(2)) << service.output();
        agent.stop();
        EXPECT_EQ(service.requests(), (lines{answered("203.0.113.7"), answered("198.51.100.9")}));
    });
}

// A change of the default route is heard over the routing socket and asks
// the gateway again.
TEST_F(Gateway, RouteChangeAsksAgain)
{
    with_gateway({}, [&](Service& service, TestGateway& gateway) {
        Periodic agent(*this, "agent", "DETECT4: gateway\n");
        ASSERT_TRUE(service.wait_for(1)) << service.output();
        ASSERT_TRUE(gateway.wait_for(2));
        ip("route replace default via 192.168.77.1 dev lan0 metric 5");
        ASSERT_TRUE(gateway.wait_for(4)) << show(gateway.requests());
        agent.stop();
        EXPECT_EQ(service.requests(), lines{answered("203.0.113.7")});
    });
}

namespace {

long main_thread_switches(pid_t pid)
{
    std::string status = read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/status");
    std::size_t at = status.find("voluntary_ctxt_switches:");
    return at == std::string::npos ? -1 : std::strtol(status.c_str() + at + 24, nullptr, 10);
}

// The system call main is blocked in, as /proc shows it ("7 0x..."); "" unknown.
std::string main_thread_call(pid_t pid)
{
    std::string call = read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/syscall");
    return call.substr(0, call.find(' '));
}

}  // namespace

// Following a gateway that says nothing costs nothing: between the first
// update and the safety query main waits in one poll and never wakes.
TEST_F(Gateway, IdleFollowingWakesForNothing)
{
    with_gateway({}, [&](Service& service, TestGateway& gateway) {
        // No IPv6 on the link: its address's duplicate check would be a notice.
        sysctl("net.ipv6.conf.lan0.disable_ipv6", "1");
        Periodic agent(*this, "agent", "DETECT4: gateway\n");
        ASSERT_TRUE(service.wait_for(1)) << service.output();
        ASSERT_TRUE(gateway.wait_for(2));
        bool polling = false;
        for (int waited = 0; waited < ARRIVAL_MS && !polling; waited += 10) {
            std::string call = main_thread_call(agent.pid());
            polling = call == std::to_string(SYS_poll) || call == std::to_string(SYS_ppoll);
            if (!polling)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!polling && !in_ci()) {
            agent.stop();
            GTEST_SKIP() << "/proc does not show which system call the agent's main thread is in";
        }
        ASSERT_TRUE(polling) << "main never settled into its wait";
        long before = main_thread_switches(agent.pid());
        ASSERT_GE(before, 0);
        std::this_thread::sleep_for(std::chrono::seconds(2));  // the window measured
        EXPECT_EQ(main_thread_switches(agent.pid()) - before, 0) << "main woke while nothing happened";
        agent.stop();
        EXPECT_EQ(gateway.requests().size(), 2u) << show(gateway.requests());
    });
}
