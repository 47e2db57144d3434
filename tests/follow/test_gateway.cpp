#include "test_gateway.h"

#include "support/agent_fixture.h"
#include "support/own_network.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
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
    in_addr iface = at.sin_addr;
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &iface, sizeof iface);
    return fd;
}

// The gateway's side, in the process of the second namespace.
class Answerer {
public:
    Answerer(const gateway_script& s, const std::string& out) : s_(s), address_(s.address), out_(out) {}

    bool open()
    {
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
            pollfd p[2] = {{command_fd, POLLIN, 0}, {main_, POLLIN, 0}};
            if (::poll(p, main_ >= 0 ? 2 : 1, -1) < 0 && errno != EINTR)
                return;
            if (main_ >= 0 && (p[1].revents & POLLIN) != 0)
                serve();
            if ((p[0].revents & (POLLIN | POLLHUP)) != 0) {
                char buf[256];
                ssize_t n = ::read(command_fd, buf, sizeof buf);
                if (n <= 0)
                    return;
                pending.append(buf, static_cast<std::size_t>(n));
                for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
                    obey(pending.substr(0, nl));
                    pending.erase(0, nl + 1);
                    (void)::write(done_fd, "d", 1);
                }
            }
        }
    }

private:
    void record(const std::string& line)
    {
        std::ofstream f(out_, std::ios::app);
        f << line << "\n";
    }

    void send_to(int fd, const bytes& b, const sockaddr_in& to)
    {
        (void)::sendto(fd, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }

    bytes natpmp(int result, const std::string& address) const
    {
        bytes b(12, 0);
        b[1] = 128;
        b[3] = static_cast<unsigned char>(result);
        put32(b, 4, epoch_);
        put_v4(b, 8, address);
        return b;
    }

    bytes pcp_map(const bytes& req, int result, const std::string& address) const
    {
        bytes b(60, 0);
        b[0] = 2;
        b[1] = 0x81;
        b[3] = static_cast<unsigned char>(result);
        std::memcpy(&b[4], &req[4], 4);
        put32(b, 8, epoch_);
        std::memcpy(&b[24], &req[24], 20);  // nonce, protocol, ports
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
        if (req[0] == 2 && req[1] == 1 && n >= 60) {
            std::uint32_t lifetime = static_cast<std::uint32_t>(req[4]) << 24 | req[5] << 16 | req[6] << 8 | req[7];
            record("PCP MAP " + std::to_string(lifetime));
            if (!s_.pcp) {
                bytes refusal = {0, 129, 0, 1, 0, 0, 0, 0};
                send_to(main_, refusal, from);
                return;
            }
            if (s_.hostile == "nonce") {
                bytes other = pcp_map(req, 0, s_.hostile_address);
                other[24] ^= 0x55;
                send_to(main_, other, from);
            }
            send_to(main_, pcp_map(req, 0, address_), from);
        } else if (req[0] == 0 && req[1] == 0 && n == 2) {
            record("NAT-PMP");
            if (!s_.natpmp)
                return;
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
            int via = s_.hostile == "other-port" ? other_port_ : s_.hostile == "other-address" ? stranger_ : main_;
            if (!s_.hostile.empty())
                send_to(via, evil, from);
            send_to(main_, natpmp(0, address_), from);
        }
    }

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

    void obey(const std::string& line)
    {
        std::istringstream in(line);
        std::string word;
        in >> word;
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
    std::uint32_t epoch_ = 1000;
    int main_ = -1;
    int other_port_ = -1;
    int stranger_ = -1;
};

char read_byte(int fd)
{
    char c = 0;
    while (::read(fd, &c, 1) < 0 && errno == EINTR) {
    }
    return c;
}

}  // namespace

TestGateway::TestGateway(const gateway_script& script, const std::string& dir) : out_(dir + "/gateway.out")
{
    { std::ofstream create(out_); }
    ip("link add lan0 type veth peer name lan1");
    int to_child[2], from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0)
        return;
    std::fflush(stdout);
    pid_ = ::fork();
    if (pid_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::close(to_child[1]);
        ::close(from_child[0]);
        char ok = ::unshare(CLONE_NEWNET) == 0 ? 'r' : 'x';
        (void)::write(from_child[1], &ok, 1);
        if (ok != 'r' || read_byte(to_child[0]) != 'g')
            ::_exit(1);
        ip("link set lo up");
        ip("addr add 192.168.77.1/24 dev lan1");
        ip("addr add 192.168.77.3/24 dev lan1");
        ip("link set lan1 up");
        Answerer answerer(script, out_);
        bool opened = answerer.open();
        (void)::write(from_child[1], opened ? "k" : "x", 1);
        if (opened)
            answerer.run(to_child[0], from_child[1]);
        ::_exit(0);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    command_fd_ = to_child[1];
    done_fd_ = from_child[0];
    if (pid_ < 0 || read_byte(done_fd_) != 'r')
        return;
    ip("link set lan1 netns " + std::to_string(pid_));
    (void)::write(command_fd_, "g", 1);
    ip("addr add 192.168.77.2/24 dev lan0");
    ip("link set lan0 up");
    ip("route add default via 192.168.77.1");
    ready_ = read_byte(done_fd_) == 'k';
}

TestGateway::~TestGateway()
{
    if (command_fd_ >= 0)
        ::close(command_fd_);
    if (done_fd_ >= 0)
        ::close(done_fd_);
    if (pid_ > 0) {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

void TestGateway::command(const std::string& line)
{
    std::string l = line + "\n";
    ASSERT_EQ(::write(command_fd_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
    ASSERT_EQ(read_byte(done_fd_), 'd');
}

std::vector<std::string> TestGateway::requests() const
{
    return split_lines(read_file(out_));
}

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
    long total = -1;
    while (std::getline(f, line)) {
        // "  sl  local_address rem_address   st tx_queue:rx_queue ..."
        std::istringstream in(line);
        std::string sl, local, remote, st, queues;
        in >> sl >> local >> remote >> st >> queues;
        std::size_t colon = local.find(':');
        if (colon == std::string::npos || std::stol(local.substr(colon + 1), nullptr, 16) != port)
            continue;
        long rx = std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
        total = (total < 0 ? 0 : total) + rx;
    }
    return total;
}
