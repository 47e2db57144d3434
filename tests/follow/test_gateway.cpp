/*
 * Builds a LAN gateway in a forked process with its own network namespace, either a scripted
 * NAT-PMP and PCP answerer or the real miniupnpd, for tests in the parent namespace.
 * SecondNamespace makes the link, runs a setup function in the child and then hands it two pipes;
 * a command goes down one as a line, and its answer comes back up the other, ended by a NUL byte.
 * The two gateways differ in the setup and serve functions they pass in. The namespaces split only
 * the network, so the scripted gateway's request list and miniupnpd's log reach the test through
 * plain files.
 */
#include "test_gateway.h"

#include "support/agent_fixture.h"
#include "support/own_network.h"
#include "support/programs.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using bytes = std::vector<unsigned char>;

// Writes v in network byte order; b must already reach at + 4. With v = 1000 the four bytes are 0,
// 0, 3, 232.
void put32(bytes& b, std::size_t at, std::uint32_t v)
{
    b[at] = static_cast<unsigned char>(v >> 24);
    b[at + 1] = static_cast<unsigned char>(v >> 16);
    b[at + 2] = static_cast<unsigned char>(v >> 8);
    b[at + 3] = static_cast<unsigned char>(v);
}

void put_v4(bytes& b, std::size_t at, const std::string& text)
{
    in_addr a{};
    ::inet_pton(AF_INET, text.c_str(), &a);
    std::memcpy(&b[at], &a, 4);
}

// A UDP socket on one address of this namespace, or -1 when bind fails, as it does while the
// address is not yet set on an interface.
int bound_socket(const char* address, int port)
{
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, address, &at.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
        ::close(fd);
        return -1;
    }
    // Sends multicast out of the interface that holds this address, so an announcement does not
    // depend on a route to the group.
    in_addr iface = at.sin_addr;
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &iface, sizeof iface);
    return fd;
}

// The gateway's side, in the process of the second namespace.
class Answerer {
public:
    // Runs in the test's process before the fork, so it opens no socket; open() does that later,
    // inside the gateway's namespace.
    Answerer(const gateway_script& s, const std::string& out) : s_(s), address_(s.address), out_(out) {}

    bool open()
    {
        // With listening false main_ stays -1 and that is no failure: run() then polls the command
        // pipe alone, and port 5351 has no socket to answer from.
        if (s_.listening && (main_ = bound_socket("192.168.77.1", 5351)) < 0)
            return false;
        other_port_ = bound_socket("192.168.77.1", 5352);
        stranger_ = bound_socket("192.168.77.3", 5351);
        return other_port_ >= 0 && stranger_ >= 0;
    }

    // Serves requests and the commands on fd until the test closes it.
    void run(int command_fd, int done_fd)
    {
        std::string pending;
        for (;;) {
            // revents start at 0, so after an interrupted poll neither branch below runs and the
            // loop simply polls again.
            pollfd p[2] = {{command_fd, POLLIN, 0}, {main_, POLLIN, 0}};
            if (::poll(p, main_ >= 0 ? 2 : 1, -1) < 0 && errno != EINTR)
                return;
            if (main_ >= 0 && (p[1].revents & POLLIN) != 0)
                serve();
            // A closed pipe may raise POLLHUP without POLLIN; testing both lets the read return 0
            // and end the process, which the parent's destructor waits for.
            if ((p[0].revents & (POLLIN | POLLHUP)) != 0) {
                char buf[256];
                ssize_t n = ::read(command_fd, buf, sizeof buf);
                if (n <= 0)
                    return;
                pending.append(buf, static_cast<std::size_t>(n));
                // One read may bring several commands or part of one; the unfinished rest stays in
                // pending. The NUL byte goes out after obey(), so the test goes on only once the
                // announcements have been sent.
                for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
                    obey(pending.substr(0, nl));
                    pending.erase(0, nl + 1);
                    (void)::write(done_fd, "", 1);
                }
            }
        }
    }

private:
    // Opened and closed for one line, so the line is in the file before the reply is sent: a test
    // that sees the client's result finds the request recorded.
    void record(const std::string& line)
    {
        std::ofstream f(out_, std::ios::app);
        f << line << "\n";
    }

    void send_to(int fd, const bytes& b, const sockaddr_in& to)
    {
        (void)::sendto(fd, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }

    // An address reply of 12 bytes: version 0, opcode 128 (request 0 plus 128), the result in
    // bytes 2 and 3, the epoch from 4, the address from 8. Announcements use the same layout.
    bytes natpmp(int result, const std::string& address) const
    {
        bytes b(12, 0);
        b[1] = 128;
        b[3] = static_cast<unsigned char>(result);
        put32(b, 4, epoch_);
        put_v4(b, 8, address);
        return b;
    }

    // A MAP reply of 60 bytes: a 24-byte header, then 36 of MAP data. The caller must have checked
    // that req has at least 44 bytes, since its lifetime and bytes 24 to 43 are copied back.
    bytes pcp_map(const bytes& req, int result, const std::string& address) const
    {
        bytes b(60, 0);
        b[0] = 2;
        // The response bit 0x80 with opcode 1, MAP.
        b[1] = 0x81;
        b[3] = static_cast<unsigned char>(result);
        std::memcpy(&b[4], &req[4], 4);
        put32(b, 8, epoch_);
        std::memcpy(&b[24], &req[24], 20);  // nonce, protocol, ports
        // The external address is a 16-byte field from byte 44; ff ff at 54 and 55 before the four
        // IPv4 bytes makes it ::ffff:a.b.c.d.
        b[54] = b[55] = 0xff;
        put_v4(b, 56, address);
        return b;
    }

    void serve()
    {
        unsigned char buf[2048];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(main_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 2)
            return;
        bytes req(buf, buf + n);
        // Version 2 with opcode 1 is a PCP MAP; the length test comes first because pcp_map()
        // copies from fixed offsets.
        if (req[0] == 2 && req[1] == 1 && n >= 60) {
            // The first byte is widened before the shift, as 128 or more shifted by 24 would not
            // fit an int. Bytes 0, 0, 0, 120 are recorded as "PCP MAP 120".
            std::uint32_t lifetime = static_cast<std::uint32_t>(req[4]) << 24 | req[5] << 16 | req[6] << 8 | req[7];
            record("PCP MAP " + std::to_string(lifetime));
            if (!s_.pcp) {
                // A reply in NAT-PMP's form, version 0 with result 1 (unsupported version), which
                // tells a PCP client to fall back to NAT-PMP.
                bytes refusal = {0, 129, 0, 1, 0, 0, 0, 0};
                send_to(main_, refusal, from);
                return;
            }
            if (s_.hostile == "nonce") {
                // Goes out before the right reply and differs from it in the address and in one
                // flipped nonce byte, so only a nonce check tells the two apart.
                bytes other = pcp_map(req, 0, s_.hostile_address);
                other[24] ^= 0x55;
                send_to(main_, other, from);
            }
            send_to(main_, pcp_map(req, 0, address_), from);
        } else if (req[0] == 0 && req[1] == 0 && n == 2) {
            record("NAT-PMP");
            if (!s_.natpmp)
                return;
            // Starts as a well-formed 12-byte reply with the wrong address; the cases below spoil
            // one thing each: 11 bytes, 13 bytes, or opcode 129.
            bytes evil = natpmp(0, s_.hostile_address);
            if (s_.hostile == "short")
                evil.pop_back();
            if (s_.hostile == "long")
                evil.push_back(0);
            if (s_.hostile == "opcode")
                evil[1] = 129;
            if (s_.hostile == "result") {
                send_to(main_, natpmp(2, s_.hostile_address), from);
                return;
            }
            // For these two cases the content is left correct and only the source differs: port
            // 5352, or address 192.168.77.3.
            int via = s_.hostile == "other-port" ? other_port_ : s_.hostile == "other-address" ? stranger_ : main_;
            if (!s_.hostile.empty())
                send_to(via, evil, from);
            send_to(main_, natpmp(0, address_), from);
        }
    }

    // Sends two datagrams to the group: a NAT-PMP address reply, then a PCP ANNOUNCE, which is a
    // bare header with the epoch and no address. From the stranger's socket the first one names
    // hostile_address.
    void announce(int fd)
    {
        sockaddr_in group{};
        group.sin_family = AF_INET;
        group.sin_port = htons(5350);
        ::inet_pton(AF_INET, "224.0.0.1", &group.sin_addr);
        send_to(fd, natpmp(0, fd == stranger_ ? s_.hostile_address : address_), group);
        bytes pcp(24, 0);
        pcp[0] = 2;
        pcp[1] = 0x80;
        put32(pcp, 8, epoch_);
        send_to(fd, pcp, group);
    }

    // PCP's ANNOUNCE over IPv6 alone, from link-local address from on lan1.
    void announce6(const char* from)
    {
        int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
        int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        // Link-local addresses and ff02::1 exist on every link, so bind and send both need the
        // interface index to know which one is meant.
        unsigned index = ::if_nametoindex("lan1");
        sockaddr_in6 at{};
        at.sin6_family = AF_INET6;
        at.sin6_port = htons(5351);
        at.sin6_scope_id = index;
        ::inet_pton(AF_INET6, from, &at.sin6_addr);
        sockaddr_in6 group{};
        group.sin6_family = AF_INET6;
        group.sin6_port = htons(5350);
        group.sin6_scope_id = index;
        ::inet_pton(AF_INET6, "ff02::1", &group.sin6_addr);
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index);
        bytes pcp(24, 0);
        pcp[0] = 2;
        pcp[1] = 0x80;
        put32(pcp, 8, epoch_);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0)
            (void)::sendto(fd, pcp.data(), pcp.size(), 0, reinterpret_cast<const sockaddr*>(&group), sizeof group);
        ::close(fd);
    }

    void obey(const std::string& line)
    {
        std::istringstream in(line);
        std::string word;
        in >> word;
        // With the port closed there is no main_, so a socket on 5351 is opened for this one
        // command to give announcements their usual source; it is closed again at the end.
        int from = main_ >= 0 ? main_ : bound_socket("192.168.77.1", 5351);
        if (word == "address") {
            in >> address_;
            epoch_ = 0;  // as a real gateway was seen to do on a change
            announce(from);
        } else if (word == "announce") {
            announce(from);
        } else if (word == "epoch") {
            in >> epoch_;
            announce(from);
        } else if (word == "stranger") {
            announce(stranger_);
        } else if (word == "address6") {
            in >> address_;
            epoch_ = 0;
            announce6("fe80::1");
        } else if (word == "stranger6") {
            announce6("fe80::3");
        } else if (word == "flood") {
            int n = 0;
            in >> n;
            for (int i = 0; i < n; i++)
                announce(from);
        }
        if (from != main_)
            ::close(from);
    }

    gateway_script s_;
    std::string address_;
    std::string out_;
    // Does not advance with time; it changes only by command. Starting above 0 lets the reset in
    // "address" show as a step backwards.
    std::uint32_t epoch_ = 1000;
    int main_ = -1;
    int other_port_ = -1;
    int stranger_ = -1;
};

// Returns 0 at end of file or on an error. The handshake letters are all non-zero, so a peer that
// died reads as a failure, and ask() takes the 0 as the end of an answer.
char read_byte(int fd)
{
    char c = 0;
    while (::read(fd, &c, 1) < 0 && errno == EINTR) {
    }
    return c;
}

}  // namespace

// The two processes take turns over the pipes: the child sends 'r' once it has its own network,
// the parent moves lan1 there and sends 'g', and the child sets up and reports 'k' or 'x'. False
// means one of these steps failed.
bool SecondNamespace::open(const std::function<bool()>& setup, const std::function<void(int, int)>& serve)
{
    ip("link add lan0 type veth peer name lan1");
    int to_child[2], from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0)
        return false;
    // The child inherits a copy of unflushed output, which could otherwise be printed twice.
    std::fflush(stdout);
    pid_ = ::fork();
    if (pid_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::close(to_child[1]);
        ::close(from_child[0]);
        // Must come before the parent moves lan1: the move names the child's pid, and before this
        // call that pid is still in the test's own namespace.
        char ok = ::unshare(CLONE_NEWNET) == 0 ? 'r' : 'x';
        (void)::write(from_child[1], &ok, 1);
        if (ok != 'r' || read_byte(to_child[0]) != 'g')
            ::_exit(1);
        ip("link set lo up");
        ip("addr add 192.168.77.1/24 dev lan1");
        ip("addr add 192.168.77.3/24 dev lan1");
        // nodad skips duplicate address detection, so the address can be bound at once instead of
        // staying tentative for a while.
        ip("-6 addr add fe80::1/64 dev lan1 nodad");
        ip("-6 addr add fe80::3/64 dev lan1 nodad");
        ip("link set lan1 up");
        // Runs after the addresses are set and lan1 is up, because setup binds sockets or starts a
        // daemon on them.
        bool ready = setup();
        (void)::write(from_child[1], ready ? "k" : "x", 1);
        if (ready)
            serve(to_child[0], from_child[1]);
        ::_exit(0);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    to_ = to_child[1];
    from_ = from_child[0];
    if (pid_ < 0 || read_byte(from_) != 'r')
        return false;
    ip("link set lan1 netns " + std::to_string(pid_));
    (void)::write(to_, "g", 1);
    ip("addr add 192.168.77.2/24 dev lan0");
    ip("link set lan0 up");
    ip("route add default via 192.168.77.1");
    ip("-6 route add default via fe80::1 dev lan0");
    return read_byte(from_) == 'k';
}

// The command pipe is closed before the wait: serve ends at end of file, so waiting first would
// never return.
SecondNamespace::~SecondNamespace()
{
    if (to_ >= 0)
        ::close(to_);
    if (from_ >= 0)
        ::close(from_);
    if (pid_ > 0) {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

// Blocks until the NUL byte, so an answer may span several lines; if the child is gone it returns
// what had arrived.
std::string SecondNamespace::ask(const std::string& line)
{
    std::string l = line + "\n";
    EXPECT_EQ(::write(to_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
    std::string answer;
    for (char c; (c = read_byte(from_)) != '\0';)
        answer += c;
    return answer;
}

// The file is created first, so there is one to read before the first request. The answerer that
// serves is the child's copy from the fork; address and epoch changes there never reach this one.
TestGateway::TestGateway(const gateway_script& script, const std::string& dir) : out_(dir + "/gateway.out")
{
    { std::ofstream create(out_); }
    Answerer answerer(script, out_);
    ready_ = ns_.open([&] { return answerer.open(); }, [&](int in, int out) { answerer.run(in, out); });
}

void TestGateway::command(const std::string& line)
{
    ns_.ask(line);
}

std::vector<std::string> TestGateway::requests() const
{
    return split_lines(read_file(out_));
}

// Counts all requests since the start, not those since the call. It looks every 5 ms and adds up
// only the sleeps, so the real wait can run somewhat past timeout_ms.
bool TestGateway::wait_for(std::size_t n, int timeout_ms) const
{
    for (int waited = 0; waited <= timeout_ms; waited += 5) {
        if (requests().size() >= n)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

long udp_queued(int port)
{
    std::ifstream f("/proc/net/udp");
    std::string line;
    std::getline(f, line);
    // Stays -1 until a socket on the port is found, which keeps "none bound" apart from an empty
    // queue, 0.
    long total = -1;
    while (std::getline(f, line)) {
        // "  sl  local_address rem_address   st tx_queue:rx_queue ..."
        std::istringstream in(line);
        std::string sl, local, remote, st, queues;
        in >> sl >> local >> remote >> st >> queues;
        // Ports and queue sizes are in hexadecimal: a local address ending in :14E6 is port 5350,
        // and queues of 00000000:00000240 add 576 bytes.
        std::size_t colon = local.find(':');
        if (colon == std::string::npos || std::stol(local.substr(colon + 1), nullptr, 16) != port)
            continue;
        long rx = std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
        total = (total < 0 ? 0 : total) + rx;
    }
    return total;
}

namespace {

std::string program_in(const char* name)
{
    for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
        std::string path = std::string(dir) + name;
        if (::access(path.c_str(), X_OK) == 0)
            return path;
    }
    return "";
}

// Runs command with sh in this process's network: its output, with the
// exit status when it failed.
std::string shell(const std::string& command)
{
    // Empty only when the command succeeded and printed nothing, error output included; the set-up
    // below and the tests rely on "" meaning success.
    std::string out;
    std::FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr)
        return "cannot run " + command;
    char buf[512];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    int status = ::pclose(p);
    if (status != 0)
        out += "[exit " + std::to_string(status) + "]";
    return out;
}

// The three chains without a hook start empty and are reached by jumps; miniupnpd's configuration
// below names them, so a rename must be made in both places.
const char nft_rules[] = R"(table inet filter {
  chain input { type filter hook input priority 0; policy accept; }
  chain forward { type filter hook forward priority 0; policy accept; jump forwardUPnP; }
  chain forwardUPnP { }
  chain prerouting { type nat hook prerouting priority -100; policy accept; jump UPnP; }
  chain postrouting { type nat hook postrouting priority 100; policy accept; jump UPnP-Postrouting; }
  chain UPnP { }
  chain UPnP-Postrouting { }
}
)";

}  // namespace

std::string miniupnpd_program()
{
    return program_in("nft").empty() ? "" : program_in("miniupnpd");
}

RealGateway::RealGateway(const std::string& wan_address, const std::string& speaks, const std::string& dir)
    : dir_(dir)
{
    std::string wan_prefix = wan_address.substr(0, wan_address.rfind('.'));
    pid_t daemon = -1;
    // setup and serve both run in the child, so the daemon's pid set here is the one serve stops;
    // the parent's copy stays -1.
    auto setup = [&]() {
        // Collects the output of all steps; any text at all, even a warning, counts as failure.
        std::string errors;
        for (const std::string& c : std::vector<std::string>{"ip link add wan0 type veth peer name wan1", "ip link set wan1 up",
              "ip addr add " + wan_address + "/24 dev wan0", "ip link set wan0 up",
              "ip route add default via " + wan_prefix + ".254 dev wan0 onlink"})
            errors += shell(program_in("ip") + c.substr(2));
        write_text("/proc/sys/net/ipv4/ip_forward", "1");
        write_file(dir_ + "/rules.nft", nft_rules);
        // Loaded before the "natpmp" rule, which is added to its input chain. There @th,64,8 skips
        // the 8-byte UDP header and reads the first payload byte, the version: 2 is rejected,
        // while NAT-PMP's 0 passes.
        errors += shell(program_in("nft") + " -f " + dir_ + "/rules.nft");
        // A PCP request (version 2) turned away at once, as by a port without PCP.
        if (speaks == "natpmp")
            errors += shell(program_in("nft") + " add rule inet filter input udp dport 5351 @th,64,8 2 reject");
        if (!errors.empty()) {
            std::fprintf(stderr, "the gateway's set-up failed: %s\n", errors.c_str());
            return false;
        }
        write_file(dir_ + "/miniupnpd.conf",
                   "ext_ifname=wan0\nlistening_ip=lan1\nhttp_port=5000\nenable_upnp=yes\nenable_natpmp=" +
                       std::string(speaks == "upnp" ? "no" : "yes") + "\n"
                   "ipv6_disable=yes\nsecure_mode=yes\nsystem_uptime=yes\n"
                   "uuid=3f2a4b5c-0000-4000-8000-00000000a001\nupnp_table_name=filter\n"
                   "upnp_nat_table_name=filter\nupnp_forward_chain=forwardUPnP\nupnp_nat_chain=UPnP\n"
                   "upnp_nat_postrouting_chain=UPnP-Postrouting\nminissdpdsocket=" + dir_ +
                       "/minissdpd.sock\nlease_file=" + dir_ + "/upnp.leases\n"
                       "allow 1024-65535 192.168.77.0/24 1024-65535\ndeny 0-65535 0.0.0.0/0 0-65535\n");
        // -d keeps miniupnpd in the foreground, so the pid returned remains the one to wait for
        // and to stop.
        daemon = start_program({miniupnpd_program(), "-f", dir_ + "/miniupnpd.conf", "-P", dir_ + "/miniupnpd.pid",
                                "-d"},
                               dir_ + "/miniupnpd.log");
        for (int waited = 0; waited < 5000; waited += 10) {
            std::string log = read_file(dir_ + "/miniupnpd.log");
            // The line to wait for depends on speaks: with NAT-PMP switched off its listening line
            // would not come, so the HTTP one stands in.
            if (log.find(speaks == "upnp" ? "HTTP listening on port" : "Listening for NAT-PMP") != std::string::npos)
                return true;
            // waitpid gives 0 while the daemon runs; anything else means it has ended, and the
            // loop stops without using up its five seconds.
            if (daemon < 0 || ::waitpid(daemon, nullptr, WNOHANG) != 0)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::fprintf(stderr, "miniupnpd did not start:\n%s\n", read_file(dir_ + "/miniupnpd.log").c_str());
        return false;
    };
    auto serve = [&](int in, int out) {
        std::string pending;
        char buf[512];
        for (ssize_t n; (n = ::read(in, buf, sizeof buf)) > 0;) {
            pending.append(buf, static_cast<std::size_t>(n));
            for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
                // Commands run one after another in the gateway's namespace. The write below takes
                // size() + 1 bytes to include the string's closing NUL, which ask() waits for.
                std::string answer = shell(pending.substr(0, nl));
                pending.erase(0, nl + 1);
                (void)::write(out, answer.c_str(), answer.size() + 1);
            }
        }
        ::kill(daemon, SIGTERM);
        ::waitpid(daemon, nullptr, 0);
    };
    ready_ = ns_.open(setup, serve);
}

std::string RealGateway::log() const
{
    return read_file(dir_ + "/miniupnpd.log");
}
