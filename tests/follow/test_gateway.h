// A home gateway of the test's own: a small NAT-PMP and PCP answerer in a
// network namespace of its own behind a veth pair (lan0 here, 192.168.77.2;
// lan1 there, 192.168.77.1, and 192.168.77.3 for the stranger), that
// answers as scripted, changes its public address on request and announces
// it to 224.0.0.1 port 5350. What it was asked is kept line by line in a file.
#pragma once

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

// The LAN's second namespace: lan0 here (192.168.77.2/24, the default routes
// through 192.168.77.1 and fe80::1), lan1 in a forked process's network of
// its own (192.168.77.1 and .3, fe80::1 and ::3), where setup runs, then serve(commands, answers)
// until the object goes (its command pipe closed; it dies with the test).
class SecondNamespace {
public:
    SecondNamespace() = default;
    ~SecondNamespace();
    SecondNamespace(const SecondNamespace&) = delete;
    SecondNamespace& operator=(const SecondNamespace&) = delete;
    bool open(const std::function<bool()>& setup, const std::function<void(int, int)>& serve);
    // One command line to serve; its answer, which serve ends with a NUL byte.
    std::string ask(const std::string& line);

private:
    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
};

struct gateway_script {
    std::string address = "203.0.113.7";  // its public side
    bool pcp = true;                      // speaks PCP (else refuses its version as NAT-PMP does)
    bool natpmp = true;                   // speaks NAT-PMP
    bool listening = true;                // false: its port is closed
    // Sent before each right answer: "" none; for NAT-PMP "short", "long",
    // "opcode", "result" (result 2, then no right answer), "other-port",
    // "other-address"; for PCP "nonce" (the answer to a request never sent).
    std::string hostile;
    std::string hostile_address = "198.51.100.66";  // what a hostile datagram names
};

class TestGateway {
public:
    // Builds the link and starts the gateway; ready() tells whether it runs.
    TestGateway(const gateway_script& script, const std::string& dir);
    TestGateway(const TestGateway&) = delete;
    TestGateway& operator=(const TestGateway&) = delete;
    bool ready() const { return ready_; }
    // One command line: "address A" (change and announce), "announce",
    // "epoch N" (set, then announce), "stranger" (an announcement from
    // 192.168.77.3), "flood N" (N announcements at once), "address6 A" (change
    // and announce over IPv6 alone: PCP's ANNOUNCE from fe80::1, the IPv6
    // default router), "stranger6" (the same from fe80::3). Done when it returns.
    void command(const std::string& line);
    // What it was asked: "PCP MAP 120", "PCP MAP 0", "NAT-PMP".
    std::vector<std::string> requests() const;
    // Waits until it was asked n times in all; false on time-out.
    bool wait_for(std::size_t n, int timeout_ms = 10000) const;

private:
    std::string out_;
    SecondNamespace ns_;
    bool ready_ = false;
};

// The bytes that wait unread in the receive queues of this namespace's UDP
// sockets bound to port (from /proc/net/udp); -1 when none is bound to it.
long udp_queued(int port);

// Debian's miniupnpd as the LAN's gateway, in the second namespace: lan1 its
// LAN side, wan0 (wan_address/24) its public side, the nftables chains its
// configuration names. speaks: "all"; "natpmp" (PCP turned away by a rule,
// as by a port without it); "upnp" (NAT-PMP and PCP switched off).
class RealGateway {
public:
    RealGateway(const std::string& wan_address, const std::string& speaks, const std::string& dir);
    RealGateway(const RealGateway&) = delete;
    RealGateway& operator=(const RealGateway&) = delete;
    bool ready() const { return ready_; }
    // A shell command run in the gateway's namespace; its output.
    std::string run(const std::string& command) { return ns_.ask(command); }
    std::string log() const;

private:
    std::string dir_;
    SecondNamespace ns_;
    bool ready_ = false;
};

// Where miniupnpd and nft are; "" when either is missing.
std::string miniupnpd_program();
