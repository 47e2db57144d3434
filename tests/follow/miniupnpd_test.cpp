// Debian's miniupnpd as the LAN's gateway (test_gateway.h): the address found
// by PCP and, with PCP turned away, by NAT-PMP; a change of its public side
// heard from its announcement; a carrier-grade public side named.
#include "follow_fixture.h"
#include "test_gateway.h"

#include "platform/platform.h"

#include <iterator>

namespace {

class Miniupnpd : public Follow {
protected:
    void with_miniupnpd(const std::string& wan, const std::string& speaks,
                        const std::function<void(Service&, RealGateway&)>& body)
    {
        if (miniupnpd_program().empty()) {
            if (in_ci())
                FAIL() << "miniupnpd or nft is missing (Debian: miniupnpd-nftables nftables)";
            GTEST_SKIP() << "miniupnpd or nft is missing (Debian: miniupnpd-nftables nftables); skipped";
        }
        in_own_network([&](Service& service) {
            RealGateway gateway(wan, speaks, case_dir_);
            ASSERT_TRUE(gateway.ready()) << "miniupnpd did not start";
            body(service, gateway);
        });
    }
};

}  // namespace

TEST_F(Miniupnpd, EachProtocolFindsTheAddressAndACarrierGradeSideIsNamed)
{
    struct real_case {
        const char* name;
        const char* wan;
        const char* speaks;
        const char* request;  // null: none
        const char* said;
    };
    const real_case cases[] = {
        {"PCP", "100.128.0.1", "all", "100.128.0.1",
         "IPv4 address 100.128.0.1 reported by the gateway 192.168.77.1 (PCP)."},
        {"NAT-PMP", "100.128.0.1", "natpmp", "100.128.0.1",
         "IPv4 address 100.128.0.1 reported by the gateway 192.168.77.1 (NAT-PMP)."},
        {"carrier-grade NAT", "100.64.0.1", "all", nullptr,
         "*** ERROR - No public IPv4 address behind the gateway 192.168.77.1: it reports 100.64.0.1 (PCP), the "
         "provider's carrier-grade NAT or another router is before it; publish IPv6 with DETECT6, or ask a "
         "check service."},
    };
    std::vector<real_case> all(std::begin(cases), std::end(cases));
    // A build with UPnP IGD asks a gateway that speaks neither of the others.
    if (upnp.built) {
        all.push_back({"UPnP IGD", "100.128.0.1", "upnp", "100.128.0.1",
                       "IPv4 address 100.128.0.1 reported by the gateway 192.168.77.1 (UPnP IGD)."});
        all.push_back({"UPnP IGD, carrier-grade NAT", "100.64.0.1", "upnp", nullptr,
                       "*** ERROR - No public IPv4 address from the gateway 192.168.77.1 (UPnP IGD, no address): "
                       "without one, publish IPv6 with DETECT6, or ask a check service."});
    }
    for (const real_case& c : all) {
        SCOPED_TRACE(c.name);
        with_miniupnpd(c.wan, c.speaks, [&](Service& service, RealGateway& gateway) {
            lines records = run_single("agent", "DETECT4: gateway\n", c.request != nullptr ? 0 : 8);
            EXPECT_EQ(count(records, c.said), 1) << show(records) << gateway.log();
            EXPECT_EQ(service.requests(), answered_once(c.request));
        });
    }
}

// Its public side renumbered: the gateway announces it once, and the agent
// sends the new address without a poll.
TEST_F(Miniupnpd, ChangeOfThePublicSideIsFollowed)
{
    with_miniupnpd("100.128.0.1", "all", [&](Service& service, RealGateway& gateway) {
        Periodic agent(*this, "agent", "DETECT4: gateway\n");
        ASSERT_TRUE(service.wait_for(1)) << service.output();
        // Added before the old one goes, in another subnet: deleting a
        // primary address takes the others of its subnet with it.
        EXPECT_EQ(gateway.run("ip addr add 100.128.1.1/24 dev wan0"), "");
        EXPECT_EQ(gateway.run("ip addr del 100.128.0.1/24 dev wan0"), "");
        ASSERT_TRUE(service.wait_for(2)) << service.output() << gateway.log();
        lines records = agent.stop();
        EXPECT_EQ(service.requests(), (lines{answered("100.128.0.1"), answered("100.128.1.1")}));
        EXPECT_EQ(count(records, "IPv4 address is now 100.128.1.1 (was 100.128.0.1)."), 1) << show(records);
    });
}
