// The interface reading and the change socket against the real kernel, each case in a
// network of its own: a forked child enters a new user and network namespace
// (no root needed where the kernel allows it), builds its links with ip(8),
// and waits for the kernel's notices, never for time to pass.
#include "detect/detect.h"
#include "support/agent_fixture.h"
#include "support/own_network.h"

#include "state/state.h"
#include "diag/diag.h"
#include "platform/platform.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int CHILD_SECONDS = 60;    // outer bound of one case
constexpr int NOTICE_WAIT_MS = 10000;  // bound of one wait for the kernel

struct reading {
    detect_result result;
    std::string text;
    int index;
};

reading read_now(int version)
{
    detected_address out{};
    detect_result r = detect_interface(family_of_version(version), &out);
    return {r, r == DETECT_FOUND ? out.text : "", r == DETECT_FOUND ? out.index : 0};
}

std::int64_t now_ms()
{
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

int heard = 0;  // the change socket's changes since the last wait began

// Reads anew after each of the kernel's notices until done() holds; false
// when the kernel has said nothing that made it hold in time.
bool until(const std::function<bool()>& done)
{
    std::int64_t deadline = now_ms() + NOTICE_WAIT_MS;
    heard = 0;
    for (;;) {
        if (done())
            return true;
        std::int64_t left = deadline - now_ms();
        if (left <= 0)
            return false;
        pollfd p{changes_descriptor(), POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno != EINTR)
            return false;
        int changed = changes_read();
        if (changed < 0)
            return false;
        heard |= changed;
    }
}

// Waits until the change socket hears a change of the version.
bool hear(int bit)
{
    int seen = 0;
    return until([&] {
        seen |= heard;
        return (seen & bit) != 0;
    });
}

class OwnNetwork : public AgentTest {
protected:
    // Runs body in a child inside a network of its own: passes, fails, or is
    // skipped (failed under CI) where the kernel refuses the namespace.
    void in_own_network(const std::function<void()>& body)
    {
        run_in_own_network(
            [&] {
                body();
                changes_close();
                close_log();
            },
            CHILD_SECONDS);
    }

    void SetUp() override
    {
        AgentTest::SetUp();
        open_test_log();
    }

    std::vector<std::string> log_lines() { return strip_timestamps(log_text()); }
};

}  // namespace

TEST_F(OwnNetwork, AddressesAddedRemovedAndReplaced)
{
    in_own_network([&] {
        veth("v0", "v1");
        sysctl("net.ipv4.conf.v0.promote_secondaries", "1");
        ip("addr add 203.0.113.7/24 dev v0");
        ip("route add default via 203.0.113.1");
        ASSERT_EQ(changes_open(), 1);
        EXPECT_EQ(read_now(4).text, "203.0.113.7");
        EXPECT_EQ(read_now(6).result, DETECT_NONE) << "no IPv6 route was made";

        // A second address is heard; the route's own source stays the choice.
        ip("addr add 198.51.100.9/24 dev v0");
        ASSERT_TRUE(hear(CHANGED_IPV4));
        EXPECT_EQ(read_now(4).text, "203.0.113.7");

        // The first one removed: the other one takes its place.
        ip("addr del 203.0.113.7/24 dev v0");
        ASSERT_TRUE(until([] { return read_now(4).text == "198.51.100.9"; }));

        // Replaced: the new one comes, the old one goes.
        ip("addr add 198.51.100.10/24 dev v0");
        ip("addr del 198.51.100.9/24 dev v0");
        ASSERT_TRUE(until([] { return read_now(4).text == "198.51.100.10"; })) << ip("-4 addr show dev v0");

        // All gone: an outage, said once, and its end.
        ip("addr del 198.51.100.10/24 dev v0");
        ASSERT_TRUE(until([] { return read_now(4).result == DETECT_NONE; }));
        EXPECT_EQ(read_now(4).result, DETECT_NONE);
        ip("addr add 192.0.2.44/24 dev v0");
        ip("route replace default via 192.0.2.1");
        ASSERT_TRUE(until([] { return read_now(4).text == "192.0.2.44"; }));
        std::vector<std::string> lines = log_lines();
        ASSERT_EQ(lines.size(), 3u) << log_text();
        EXPECT_EQ(lines[0], "*** ERROR - No IPv6 route toward the Internet.");
        EXPECT_TRUE(lines[1] == "*** ERROR - No public IPv4 address on \"v0\"." ||
                    lines[1] == "*** ERROR - No IPv4 route toward the Internet.")
            << lines[1];
        EXPECT_EQ(lines[2], "IPv4 address 192.0.2.44 found on \"v0\".");
    });
}

TEST_F(OwnNetwork, DefaultRouteThatMoves)
{
    in_own_network([&] {
        veth("v0", "v1");
        veth("v2", "v3");
        ip("addr add 203.0.113.7/24 dev v0");
        ip("addr add 198.51.100.9/24 dev v2");
        ip("-6 addr add 2001:db8:0:1::7/64 dev v0 nodad");
        ip("-6 addr add 2001:db8:0:2::9/64 dev v2 nodad");
        ip("route add default via 203.0.113.1");
        ip("-6 route add default via 2001:db8:0:1::1");
        ASSERT_EQ(changes_open(), 1);
        reading first = read_now(4);
        EXPECT_EQ(first.text, "203.0.113.7");
        EXPECT_EQ(read_now(6).text, "2001:db8:0:1::7");

        ip("route replace default via 198.51.100.1");
        ASSERT_TRUE(hear(CHANGED_IPV4));
        reading moved = read_now(4);
        EXPECT_EQ(moved.text, "198.51.100.9");
        EXPECT_NE(moved.index, first.index) << "the address of the other interface";

        ip("-6 route replace default via 2001:db8:0:2::1");
        ASSERT_TRUE(hear(CHANGED_IPV6));
        EXPECT_EQ(read_now(6).text, "2001:db8:0:2::9");
        EXPECT_EQ(log_text(), "");
    });
}

// An IPv6 address counts only once its duplicate check has passed, and never
// when it failed: the kernel's notice of the end of the check brings it.
TEST_F(OwnNetwork, Ipv6AddressThroughItsDuplicateCheck)
{
    in_own_network([&] {
        veth("v0", "v1");
        ASSERT_EQ(changes_open(), 1);
        // The far end holds ::6 already: the check of ::6 here fails.
        ip("-6 addr add 2001:db8::6/64 dev v1 nodad");
        ip("-6 addr add 2001:db8::6/64 dev v0");
        ip("-6 route add default via 2001:db8::1 dev v0");
        EXPECT_EQ(read_now(6).result, DETECT_NONE) << "a tentative address counted";
        ASSERT_TRUE(until([] { return ip("-6 addr show dev v0").find("dadfailed") != std::string::npos; }));
        EXPECT_EQ(read_now(6).result, DETECT_NONE) << "an address that failed its check counted";

        ip("-6 addr add 2001:db8::5/64 dev v0");
        std::string shown = ip("-6 addr show dev v0");
        reading during = read_now(6);
        if (shown.find("2001:db8::5/64 scope global tentative") != std::string::npos) {
            EXPECT_EQ(during.result, DETECT_NONE) << "a tentative address counted";
        }
        ASSERT_TRUE(until([] { return read_now(6).text == "2001:db8::5"; })) << ip("-6 addr show dev v0");
        EXPECT_EQ(log_lines(), (std::vector<std::string>{"*** ERROR - No public IPv6 address on \"v0\".",
                                                         "IPv6 address 2001:db8::5 found on \"v0\"."}));
    });
}

// The kernel itself prefers the temporary (privacy) address as its source;
// the record must carry the stable one.
TEST_F(OwnNetwork, StableAddressBesideATemporaryOne)
{
    in_own_network([&] {
        veth("v0", "v1");
        sysctl("net.ipv6.conf.v0.accept_dad", "0");
        sysctl("net.ipv6.conf.v0.use_tempaddr", "2");
        ASSERT_EQ(changes_open(), 1);
        ip("-6 addr add 2001:db8::5/64 dev v0 mngtmpaddr");
        ip("-6 route add default via 2001:db8::1 dev v0");
        ASSERT_TRUE(until([] {
            std::string shown = ip("-6 addr show dev v0");
            return shown.find("temporary") != std::string::npos && shown.find("tentative") == std::string::npos;
        })) << ip("-6 addr show dev v0");
        std::string kernel_choice = ip("-6 route get 2000::1");
        EXPECT_EQ(kernel_choice.find("src 2001:db8::5 "), std::string::npos)
            << "the kernel chose the stable address itself, so this case shows nothing: " << kernel_choice;
        EXPECT_EQ(read_now(6).text, "2001:db8::5");
    });
}

TEST_F(OwnNetwork, PrivateIpv4AddressIsSaidOnceToBeBehindNat)
{
    in_own_network([&] {
        veth("v0", "v1");
        ip("addr add 192.168.1.5/24 dev v0");
        ip("route add default via 192.168.1.1");
        ASSERT_EQ(changes_open(), 1);
        EXPECT_EQ(read_now(4).result, DETECT_NAT);
        EXPECT_EQ(read_now(4).result, DETECT_NAT);
        ip("addr add 203.0.113.7/24 dev v0");
        ASSERT_TRUE(until([] { return read_now(4).text == "203.0.113.7"; }));
        EXPECT_EQ(log_lines(), (std::vector<std::string>{
                                   "*** ERROR - Private IPv4 address 192.168.1.5 on \"v0\": the host is behind "
                                   "NAT, so DETECT4 should name a check service.",
                                   "IPv4 address 203.0.113.7 found on \"v0\".",
                               }));
    });
}

// Fault: any local process could tell the change socket that an address changed. A
// datagram from a sender other than the kernel is dropped unread.
TEST_F(OwnNetwork, ChangeSocketDropsNoticesFromOtherSenders)
{
    in_own_network([&] {
        ASSERT_EQ(changes_open(), 1);
        sockaddr_nl changes_addr{};
        socklen_t len = sizeof changes_addr;
        ASSERT_EQ(::getsockname(changes_descriptor(), reinterpret_cast<sockaddr*>(&changes_addr), &len), 0);
        int forger = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
        ASSERT_GE(forger, 0);
        struct {
            nlmsghdr h;
            ifaddrmsg a;
            rtattr attr;
            unsigned char address[16];
        } forged{};
        forged.h.nlmsg_len = sizeof forged;
        forged.h.nlmsg_type = RTM_NEWADDR;
        forged.a.ifa_family = AF_INET6;
        forged.a.ifa_index = 1;
        forged.attr.rta_len = RTA_LENGTH(16);
        forged.attr.rta_type = IFA_ADDRESS;
        forged.address[0] = 0x20;
        sockaddr_nl to{};
        to.nl_family = AF_NETLINK;
        to.nl_pid = changes_addr.nl_pid;
        ASSERT_EQ(::sendto(forger, &forged, sizeof forged, 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(sizeof forged))
            << std::strerror(errno);
        ::close(forger);
        // The forged notice is waiting; the kernel's own comes after it.
        ip("addr add 203.0.113.7/32 dev lo");
        int seen = 0;
        ASSERT_TRUE(until([&] {
            seen |= heard;
            return (seen & CHANGED_IPV4) != 0;
        }));
        EXPECT_EQ(seen, CHANGED_IPV4) << "the forged IPv6 notice was taken";
    });
}
