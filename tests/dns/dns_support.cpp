/*
 * Gives the tests a real named in a private network namespace and reads back what it holds. A
 * global test environment enters the namespace before the first test and leaves the outcome in one
 * shared string, empty on success. The dig helpers run the tool through a pipe with a deadline and
 * reduce its output to single-spaced records that compare as plain strings. The fixture starts
 * named on set-up, and on tear-down stops the service before the named behind it.
 */
#include "dns_support.h"

#include "support/agent_fixture.h"
#include "support/loopback_server.h"
#include "support/own_network.h"
#include "support/run_agent.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace dns_test {

namespace {

using Clock = std::chrono::steady_clock;

// Starts non-empty, so a question asked before the environment's SetUp reads as a refusal.
std::string refusal = "the namespace is entered before the first test";

// A network namespace of the whole program's own, with a user namespace in
// which it is root, so that it may bring up the loopback there (without
// ip(8)); what the process's children do there stays there.
std::string enter_network_namespace()
{
    if (!enter_own_network())
        return std::string("the kernel refuses it: ") + std::strerror(errno);
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    // The present flags are read first, so that setting IFF_UP keeps the others.
    bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    up = up && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    // The reason is built before the close below, which could overwrite errno.
    std::string why = up ? "" : std::string("loopback up: ") + std::strerror(errno);
    if (fd >= 0)
        ::close(fd);
    if (!up)
        return why;
    // named and the service listen on ::1 too.
    int v6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 at{};
    at.sin6_family = AF_INET6;
    at.sin6_addr = in6addr_loopback;
    // The port is left at 0, so the kernel picks a free one and only a missing address should make
    // this fail.
    bool bound = v6 >= 0 && ::bind(v6, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
    if (v6 >= 0)
        ::close(v6);
    return bound ? "" : "no ::1 on the loopback (IPv6 is off)";
}

class NetnsEnvironment : public ::testing::Environment {
public:
    void SetUp() override { refusal = enter_network_namespace(); }
};

// Registered during static initialisation, hence before the tests run; googletest owns and deletes
// the object.
const ::testing::Environment* const netns_environment = ::testing::AddGlobalTestEnvironment(new NetnsEnvironment);

// Tabs and runs of blanks become one space, so dig's column layout does not matter:
// "a.test.\t\t60\tIN\tA" gives "a.test. 60 IN A".
std::string collapse_blanks(const std::string& line)
{
    std::stringstream in(line);
    std::string word, out;
    while (in >> word)
        out += (out.empty() ? "" : " ") + word;
    return out;
}

std::vector<std::string> answer_lines(const std::string& out)
{
    std::vector<std::string> lines;
    for (const std::string& line : split_lines(out)) {
        std::string l = collapse_blanks(line);
        if (!l.empty() && l[0] != ';')
            lines.push_back(l);
    }
    return lines;
}

std::vector<std::string> dig(int port, const std::vector<std::string>& question)
{
    // One try of two seconds ends well inside the ten seconds that capture allows, so a silent
    // server shows as dig's own exit code.
    std::vector<std::string> argv = {"dig", "+noall", "+answer", "+time=2", "+tries=1", "-p", std::to_string(port),
                                     "@127.0.0.1"};
    argv.insert(argv.end(), question.begin(), question.end());
    Captured c = capture(argv, 10000);
    EXPECT_EQ(c.code, 0) << "dig " << question[0] << ": " << c.out;
    return answer_lines(c.out);
}

}  // namespace

const std::string& netns_refusal()
{
    return refusal;
}

std::string missing_dns_tool()
{
    for (const char* tool : {"named", "dig", "nsupdate", "tsig-keygen"})
        if (find_program(tool).empty())
            return tool;
    return "";
}

// Returns standard output; code is set only if the program exits by itself before the deadline,
// and otherwise keeps its initial value.
Captured capture(const std::vector<std::string>& argv, int timeout_ms)
{
    Captured c;
    std::vector<char*> args = exec_args(argv);
    int out[2];
    // Close-on-exec drops both pipe ends in the new program, while the copy made on its standard
    // output stays open. The parent closes its write end too, or it would never see end of file.
    if (::pipe2(out, O_CLOEXEC) != 0)
        return c;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDERR_FILENO);
        exec_child(args.data());
    }
    ::close(out[1]);
    // A fixed end point, so a program that keeps trickling output cannot extend its time.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    bool overran = false;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p{out[0], POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) == 0) {
            overran = true;
            break;
        }
        char buf[4096];
        ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        c.out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    // After a failed fork pid is -1, and kill(-1) would signal every process within reach.
    if (pid > 0 && overran)
        ::kill(pid, SIGKILL);
    int status = 0;
    // waitpid stands before the overran test so that a killed child is reaped as well.
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid && !overran && WIFEXITED(status))
        c.code = WEXITSTATUS(status);
    return c;
}

DnsServer::DnsServer(const std::string& dir, int port)
    : dir_(dir), named_({"sh", ZEMORAL_DNS_SERVER_SCRIPT, dir, std::to_string(port)}, dir + ".log")
{
}

bool DnsServer::ready()
{
    return wait_for_text(dir_ + ".log", " running\n", 10000);
}

std::string DnsServer::log() const
{
    return read_file(dir_ + ".log");
}

// A zone transfer also brings other record types and the name server's own address; both are left
// out, and sorting makes the result independent of transfer order.
std::vector<std::string> zone_addresses(int port)
{
    std::vector<std::string> records;
    for (const std::string& r : dig(port, {"dyn.example.test", "AXFR"})) {
        std::stringstream in(r);
        std::string name, ttl, klass, type;
        in >> name >> ttl >> klass >> type;
        if ((type == "A" || type == "AAAA") && name != "ns.dyn.example.test.")
            records.push_back(r);
    }
    std::sort(records.begin(), records.end());
    return records;
}

std::vector<std::string> zone_records(int port)
{
    std::vector<std::string> records = dig(port, {"dyn.example.test", "AXFR"});
    std::sort(records.begin(), records.end());
    // A transfer begins and ends with the same SOA record. unique drops only neighbours, so the
    // sort must come first.
    records.erase(std::unique(records.begin(), records.end()), records.end());
    return records;
}

std::vector<std::string> dig_answer(int port, const std::string& name, const std::string& type)
{
    return dig(port, {name, type});
}

// Each line in headers must bring its own CRLF, since the blank line ending the request follows
// directly. A failed connection gives an empty string, a timeout whatever had arrived.
std::string http_get(const std::string& address, int port, const std::string& path, const std::string& method,
                     const std::string& headers)
{
    std::string got;
    int fd = connect_to(address.c_str(), port);
    if (fd < 0)
        return got;
    std::string request = method + " " + path + " HTTP/1.0\r\nHost: " + address + "\r\n" + headers + "\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            pollfd p{fd, POLLIN, 0};
            if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0)
                break;
            char buf[65536];
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            got.append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return got;
}

Reply parse_reply(const std::string& raw)
{
    Reply r;
    std::size_t head_end = raw.find("\r\n\r\n");
    if (raw.rfind("HTTP/1.0 ", 0) != 0 || head_end == std::string::npos)
        return r;
    // 9 is the length of "HTTP/1.0 ", checked above.
    r.status = std::atoi(raw.c_str() + 9);
    std::string head = raw.substr(0, head_end);
    std::string rest = raw.substr(head_end + 4);
    if (head.find("\r\nTransfer-Encoding: chunked") == std::string::npos) {
        r.body = rest;
        return r;
    }
    // For "5\r\nhello\r\n0\r\n\r\n" the first size line ends at 1, the data starts at 3 and the
    // next size line at 1 + 2 + 5 + 2 = 10, where size 0 ends the loop.
    std::size_t at = 0;
    for (;;) {
        std::size_t line_end = rest.find("\r\n", at);
        if (line_end == std::string::npos)
            break;
        std::size_t size = std::strtoul(rest.c_str() + at, nullptr, 16);
        // A chunk cut short is dropped, and the body keeps the chunks before it.
        if (size == 0 || line_end + 2 + size > rest.size())
            break;
        r.body += rest.substr(line_end + 2, size);
        at = line_end + 2 + size + 2;
    }
    return r;
}

// Returns the port the service reports, or 0 if no suitable first line comes in time; the process
// stays in the caller's pointer either way.
int start_service(std::unique_ptr<Background>& service, const std::vector<std::string>& args, const std::string& out)
{
    std::vector<std::string> argv = {ZEMORAL_SERVICE_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    service = std::make_unique<Background>(argv, out);
    if (!wait_for_text(out, "\n", 5000))
        return 0;
    std::string first = split_lines(read_file(out))[0];
    if (first.rfind("listening on ", 0) != 0)
        return 0;
    std::size_t comma = first.find(',');
    std::string where = first.substr(0, comma);
    return std::atoi(where.substr(where.rfind(':') + 1).c_str());
}

// A failed assertion leaves only this function, so a derived SetUp must check for a skip or
// failure before it uses named_.
void NamedTest::SetUp()
{
    AgentTest::SetUp();
    DNS_TEST_NEEDS_NETNS();
    DNS_TEST_NEEDS_DNS_TOOLS();
    named_ = std::make_unique<DnsServer>(dir_ + "/named", dns_port);
    ASSERT_TRUE(named_->ready()) << named_->log();
}

void NamedTest::TearDown()
{
    service_.reset();
    named_.reset();
    AgentTest::TearDown();
}

}  // namespace dns_test
