// Another host's IPv6 address on the agent's LAN: the /64 prefix of the
// interface's stable public address joined to that host's fixed interface
// identifier, followed through a renumbering and an outage as the
// interface's own address is.
#include "follow_fixture.h"

namespace {

class HostId : public Follow {
protected:
    // v0 with a stable address of prefix (no duplicate check to wait out)
    // and the default route through it.
    static void stable_on(const std::string& prefix)
    {
        ip("-6 addr add " + prefix + "5/64 dev v0");
        ip("-6 route replace default via " + prefix + "1 dev v0");
    }
};

const char id_line[] = "DETECT6: interface ::1234:5678:9abc:def0\n";

}  // namespace

// Single mode: the joined address is sent, beside a temporary address that
// the kernel itself prefers too; a bad identifier stops the start.
TEST_F(HostId, PrefixJoinedToTheIdentifierIsSent)
{
    struct id_case {
        const char* name;
        const char* detect;
        bool temporary;
        int code;
        const char* request;
        const char* said;
    };
    const id_case cases[] = {
        {"stable address alone", id_line, false, 0, "2001:db8:1:0:1234:5678:9abc:def0",
         "IPv6 address 2001:db8:1:0:1234:5678:9abc:def0 made of the prefix of 2001:db8:1::5 and the host "
         "identifier ::1234:5678:9abc:def0."},
        {"a temporary address beside it", id_line, true, 0, "2001:db8:1:0:1234:5678:9abc:def0",
         "IPv6 address 2001:db8:1::5 found on \"v0\"."},
        {"an identifier with bits in the upper 64", "DETECT6: interface 2001:db8::1\n", false, 8, nullptr,
         "*** ERROR - Bad \"detect6\" in \"ZEMORAL.INI\" file: its host identifier has bits in the upper 64, which "
         "the prefix takes."},
    };
    for (const id_case& c : cases) {
        SCOPED_TRACE(c.name);
        in_own_network([&](Service& service) {
            veth("v0", "v1");
            sysctl("net.ipv6.conf.v0.accept_dad", "0");
            if (c.temporary) {
                sysctl("net.ipv6.conf.v0.use_tempaddr", "2");
                ip("-6 addr add 2001:db8:1::5/64 dev v0 mngtmpaddr");
                ip("-6 route add default via 2001:db8:1::1 dev v0");
                for (int waited = 0; waited < ARRIVAL_MS; waited += 10) {
                    if (ip("-6 addr show dev v0").find("temporary") != std::string::npos)
                        break;
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
                ASSERT_NE(ip("-6 addr show dev v0").find("temporary"), std::string::npos);
            } else {
                stable_on("2001:db8:1::");
            }
            lines records = run_single("agent", c.detect, c.code);
            EXPECT_EQ(count(records, c.said), 1) << show(records);
            EXPECT_EQ(service.requests(), answered_once(c.request));
        });
    }
}

// A renumbered prefix is sent at once, the new one added before the old
// goes or after an outage (the address gone and none left: nothing is sent,
// and that is said once).
TEST_F(HostId, RenumberingIsFollowed)
{
    struct renumber_case {
        const char* name;
        bool outage;
    };
    const renumber_case cases[] = {{"new prefix beside the old", false}, {"through an outage", true}};
    for (const renumber_case& c : cases) {
        SCOPED_TRACE(c.name);
        in_own_network([&](Service& service) {
            veth("v0", "v1");
            sysctl("net.ipv6.conf.v0.accept_dad", "0");
            stable_on("2001:db8:1::");
            Periodic agent(*this, "agent", id_line);
            ASSERT_TRUE(service.wait_for(1)) << service.output();
            if (c.outage) {
                ip("-6 addr del 2001:db8:1::5/64 dev v0");
                ASSERT_TRUE(agent.wait_for_line("*** ERROR - No ")) << "the outage was not said";
                stable_on("2001:db8:2::");
            } else {
                stable_on("2001:db8:2::");
                ip("-6 addr del 2001:db8:1::5/64 dev v0");
            }
            ASSERT_TRUE(service.wait_for(2)) << service.output();
            lines records = agent.stop();
            EXPECT_EQ(service.requests(), (lines{answered("2001:db8:1:0:1234:5678:9abc:def0"),
                                                 answered("2001:db8:2:0:1234:5678:9abc:def0")}));
            EXPECT_EQ(count(records, "IPv6 address is now 2001:db8:2:0:1234:5678:9abc:def0 (was "
                                     "2001:db8:1:0:1234:5678:9abc:def0)."),
                      1)
                << show(records);
            int outage_lines = 0;
            for (const std::string& r : records)
                outage_lines += r.rfind("*** ERROR - No ", 0) == 0 ? 1 : 0;
            EXPECT_EQ(outage_lines, c.outage ? 1 : 0) << show(records);
        });
    }
}
