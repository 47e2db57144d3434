// The local service itself, as a process on ports of its own: the addresses
// it listens on, the update path it takes, what it asks of a client that sends
// no credentials, each answer of its check mode, and the command lines it
// refuses.
#include "dns_support.h"

#include "support/agent_fixture.h"
#include "support/loopback_server.h"
#include "support/e2e_checks.h"
#include "support/run_agent.h"

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using dns_test::http_get;
using dns_test::parse_reply;
using dns_test::Reply;
using strings = std::vector<std::string>;

const std::string current = "Current IP Address: ";

// A connection to 127.0.0.1 at port with a request sent, for a test that
// reads the reply at its own pace.
int send_request(int port, const std::string& path)
{
    int fd = connect_to("127.0.0.1", port);
    std::string request = "GET " + path + " HTTP/1.0\r\n\r\n";
    if (fd < 0 || ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    return fd;
}

// What fd delivers until text has arrived, the peer closes, or timeout_ms.
std::string read_until(int fd, const std::string& text, int timeout_ms)
{
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (got.find(text) == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            break;
        char buf[4096];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

class Service : public AgentTest {
protected:
    void TearDown() override
    {
        service_.reset();
        AgentTest::TearDown();
    }

    int start(const strings& args, const std::string& name = "service")
    {
        out_ = dir_ + "/" + name + ".out";
        int port = dns_test::start_service(service_, args, out_);
        EXPECT_NE(port, 0) << read_file(out_);
        return port;
    }

    std::unique_ptr<Background> service_;
    std::string out_;
};

}  // namespace

// One socket per --bind, on one port: a client of the family that was not
// given finds nothing listening, and each peer's address is its own family's.
TEST_F(Service, ListensOnEachAddressGivenAndNoOther)
{
    DNS_TEST_NEEDS_NETNS();
    struct bind_case {
        const char* what;
        strings binds;
        const char* port;
        bool v4, v6;
        const char* listening;  // with P for the port
    };
    const bind_case cases[] = {
        {"IPv4 only", {"127.0.0.1"}, "0", true, false, "listening on 127.0.0.1:P"},
        {"IPv6 only", {"::1"}, "0", false, true, "listening on [::1]:P"},
        {"both", {"127.0.0.1", "::1"}, "0", true, true, "listening on 127.0.0.1:P, [::1]:P"},
        {"both, IPv6 first, a port given", {"::1", "127.0.0.1"}, "8080", true, true,
         "listening on [::1]:P, 127.0.0.1:P"},
    };
    for (const bind_case& c : cases) {
        SCOPED_TRACE(c.what);
        strings args = {"--check", "--port", c.port};
        for (const std::string& b : c.binds)
            args.insert(args.end(), {"--bind", b});
        int port = start(args, std::to_string(&c - cases));
        ASSERT_NE(port, 0);
        if (std::string(c.port) != "0") {
            EXPECT_EQ(std::to_string(port), c.port);
        }
        std::string listening = c.listening;
        for (std::size_t p; (p = listening.find('P')) != std::string::npos;)
            listening.replace(p, 1, std::to_string(port));
        EXPECT_EQ(split_lines(read_file(out_))[0], listening);
        for (const char* address : {"127.0.0.1", "::1"}) {
            bool open = std::string(address) == "::1" ? c.v6 : c.v4;
            std::string raw = http_get(address, port, "/");
            if (!open) {
                EXPECT_EQ(raw, "") << address;
                continue;
            }
            Reply r = parse_reply(raw);
            EXPECT_EQ(r.status, 200) << address;
            EXPECT_EQ(r.body, current + address + "\n");
        }
        service_.reset();
    }
}

// The update path is the one --path gives, and only that one; behind a DNS
// server, a client without credentials is asked for them and one with bad
// ones is told "badauth".
TEST_F(Service, TakesUpdatesAtItsPathWithTheCredentialsItKnows)
{
    write_file(dir_ + "/unused.key", "key \"k\" { algorithm hmac-sha256; secret \"AAAA\"; };\n");
    const std::string right = "Authorization: Basic " + e2e::basic_credentials("joe:pw") + "\r\n";
    const std::string wrong = "Authorization: Basic " + e2e::basic_credentials("joe:nope") + "\r\n";
    const strings dns = {"--dns", "5300", "--key", dir_ + "/unused.key"};
    struct path_case {
        const char* what;
        strings args;
        std::string path;
        std::string headers;
        int status;
        std::string body;
    };
    const path_case cases[] = {
        {"the default path", {}, "/dyn/dyndns.php?hostname=h", right, 200, "good h 127.0.0.1\n"},
        {"another path by default", {}, "/nic/update?hostname=h", right, 404, "404 Not Found\n"},
        {"the path given", {"--path", "/nic/update"}, "/nic/update?hostname=h&myip=192.0.2.1", right, 200,
         "good h 192.0.2.1\n"},
        {"the default path when another is given", {"--path", "/nic/update"}, "/dyn/dyndns.php?hostname=h", right,
         404, "404 Not Found\n"},
        {"no credentials", {}, "/dyn/dyndns.php?hostname=h", "", 401, "401 Unauthorized\n"},
        {"wrong credentials", {}, "/dyn/dyndns.php?hostname=h", wrong, 401, "401 Unauthorized\n"},
        {"no credentials, DNS behind", dns, "/dyn/dyndns.php?hostname=h", "", 401, "401 Unauthorized\n"},
        {"wrong credentials, DNS behind", dns, "/dyn/dyndns.php?hostname=h", wrong, 200, "badauth\n"},
        {"undecodable credentials, DNS behind", dns, "/dyn/dyndns.php?hostname=h", "Authorization: Basic %%%%\r\n",
         200, "badauth\n"},
        {"no address to set, DNS behind", dns, "/dyn/dyndns.php?hostname=h&myip=192.0.2", right, 400,
         "400 Bad Request\n"},
    };
    for (const path_case& c : cases) {
        SCOPED_TRACE(c.what);
        strings args = {"--port", "0", "--user", "joe", "--password", "pw"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        int port = start(args, std::to_string(&c - cases));
        ASSERT_NE(port, 0);
        Reply r = parse_reply(http_get("127.0.0.1", port, c.path, "GET", c.headers));
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
        service_.reset();
        EXPECT_EQ(split_lines(read_file(out_)).back(), "GET " + c.path + " -> " + std::to_string(c.status));
    }
}

// Each answer a check may get, honest or hostile, for any path and with no
// credentials; every framing carries it.
TEST_F(Service, CheckModeGivesEachAnswerAsked)
{
    std::string huge;
    while (huge.size() < 2 * 1024 * 1024)
        huge += std::string(63, '.') + "\n";
    huge += current + "127.0.0.1\n";
    struct check_case {
        const char* what;
        strings args;
        const char* method;
        const char* path;
        int status;  // 0: closed without a byte
        std::string body;
    };
    const check_case cases[] = {
        {"the peer's address", {}, "GET", "/", 200, current + "127.0.0.1\n"},
        {"the address given", {"--address", "203.0.113.7"}, "GET", "/ip", 200, current + "203.0.113.7\n"},
        {"an IPv6 address given, chunked", {"--address", "2001:db8::7", "--framing", "chunked"}, "GET", "/", 200,
         current + "2001:db8::7\n"},
        {"closed framing", {"--framing", "close"}, "GET", "/", 200, current + "127.0.0.1\n"},
        {"the update path, without credentials", {}, "GET", "/dyn/dyndns.php?hostname=h", 200,
         current + "127.0.0.1\n"},
        {"no address", {"--answer", "none"}, "GET", "/", 200, current + "unknown\n"},
        {"two addresses", {"--answer", "two", "--address", "203.0.113.7"}, "GET", "/", 200,
         current + "203.0.113.7, 198.51.100.2\n"},
        {"two IPv6 addresses", {"--answer", "two", "--address", "2001:db8::7"}, "GET", "/", 200,
         current + "2001:db8::7, 2001:db8::2\n"},
        {"a private address", {"--answer", "private", "--address", "203.0.113.7"}, "GET", "/", 200,
         current + "192.168.1.2\n"},
        {"a unique-local address", {"--answer", "private", "--address", "2001:db8::7"}, "GET", "/", 200,
         current + "fd00::2\n"},
        {"status 500", {"--answer", "500"}, "GET", "/", 500, "500 Internal Server Error\n"},
        {"a huge body, the address last", {"--answer", "huge"}, "GET", "/", 200, huge},
        {"a close at once", {"--answer", "close"}, "GET", "/", 0, ""},
        {"not a GET", {}, "POST", "/", 405, "405 Method Not Allowed\n"},
    };
    for (const check_case& c : cases) {
        SCOPED_TRACE(c.what);
        strings args = {"--check", "--port", "0"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        int port = start(args, std::to_string(&c - cases));
        ASSERT_NE(port, 0);
        std::string raw = http_get("127.0.0.1", port, c.path, c.method);
        Reply r = parse_reply(raw);
        EXPECT_EQ(r.status, c.status);
        if (c.status == 0) {
            EXPECT_EQ(raw, "");
        }
        EXPECT_EQ(r.body.size(), c.body.size());
        EXPECT_TRUE(r.body == c.body) << r.body.substr(0, 200);
        service_.reset();
        std::string seen = c.status == 0 ? "close" : std::to_string(c.status);
        EXPECT_EQ(split_lines(read_file(out_)).back(), std::string(c.method) + " " + c.path + " -> " + seen);
    }
}

// A trickled body takes at least one interval per byte, and a stop in the
// middle of one ends the service at once, cleanly.
TEST_F(Service, TrickledBodyTakesAnIntervalPerByteAndAStopCutsItShort)
{
    const std::string body = current + "203.0.113.7\n";
    int port = start({"--check", "--port", "0", "--answer", "trickle", "--trickle-ms", "5", "--address",
                      "203.0.113.7"});
    ASSERT_NE(port, 0);
    auto started = std::chrono::steady_clock::now();
    Reply r = parse_reply(http_get("127.0.0.1", port, "/"));
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, body);
    EXPECT_GE(took, std::chrono::milliseconds(5) * body.size());

    // A minute per byte: the head comes at once, then the service waits.
    port = start({"--check", "--port", "0", "--answer", "trickle", "--trickle-ms", "60000"}, "slow");
    ASSERT_NE(port, 0);
    int fd = send_request(port, "/");
    ASSERT_GE(fd, 0);
    std::string head = read_until(fd, "\r\n\r\n", 5000);
    EXPECT_NE(head.find("HTTP/1.0 200 OK\r\n"), std::string::npos) << head;
    EXPECT_EQ(head.substr(head.find("\r\n\r\n") + 4), "") << "no body byte before the first interval";
    int status = service_->stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ(read_until(fd, "never", 5000), "") << "closed with no body byte";
    ::close(fd);
}

// Each connection has a thread of its own: clients that connect and send
// nothing hold up no other client's request (one at a time, three of them
// held a request for 30 seconds, past the agent's receive).
TEST_F(Service, ClientsThatSendNothingHoldUpNoOther)
{
    int port = start({"--check", "--port", "0", "--address", "203.0.113.7"});
    ASSERT_NE(port, 0);
    std::vector<int> silent;
    for (int i = 0; i < 3; i++) {
        silent.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        at.sin_port = htons(static_cast<std::uint16_t>(port));
        ASSERT_EQ(::connect(silent.back(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    }
    auto started = std::chrono::steady_clock::now();
    Reply r = parse_reply(http_get("127.0.0.1", port, "/"));
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, current + "203.0.113.7\n");
    EXPECT_LT(took, std::chrono::seconds(2));
    // The silent ones are still open and still get their answer once they ask.
    std::string request = "GET /late HTTP/1.0\r\n\r\n";
    ASSERT_EQ(::send(silent[0], request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    EXPECT_NE(read_until(silent[0], current + "203.0.113.7\n", 5000).find("HTTP/1.0 200 OK\r\n"), std::string::npos);
    for (int fd : silent)
        ::close(fd);
}

// Command lines that must not start a service: exit code 2 and the usage.
TEST_F(Service, RefusesCommandLinesThatDoNotFit)
{
    write_file(dir_ + "/k", "key\n");
    const std::string key = dir_ + "/k";
    const strings creds = {"--port", "0", "--user", "u", "--password", "p"};
    struct refused_case {
        const char* what;
        strings args;
    };
    const refused_case cases[] = {
        {"a path without its slash", {"--path", "nic/update"}},
        {"a path with a query", {"--path", "/nic/update?x=1"}},
        {"a host name to bind", {"--bind", "localhost"}},
        {"a fifth address to bind",
         {"--bind", "127.0.0.1", "--bind", "127.0.0.2", "--bind", "127.0.0.3", "--bind", "127.0.0.4", "--bind",
          "::1"}},
        {"a DNS server without a key", {"--dns", "5300"}},
        {"a key that cannot be read", {"--dns", "5300", "--key", dir_ + "/none"}},
        {"a zone without a DNS server", {"--zone", "dyn.example.test"}},
        {"a zone that is no name", {"--dns", "5300", "--key", key, "--zone", "bad_zone"}},
        {"a check answer without --check", {"--answer", "two"}},
        {"an unknown check answer", {"--check", "--answer", "three"}},
        {"a check that updates", {"--check", "--dns", "5300", "--key", key}},
    };
    for (const refused_case& c : cases) {
        SCOPED_TRACE(c.what);
        strings argv = {ZEMORAL_SERVICE_BINARY};
        if (c.args[0] != "--check")
            argv.insert(argv.end(), creds.begin(), creds.end());
        else
            argv.insert(argv.end(), {"--port", "0"});
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        dns_test::Captured run = dns_test::capture(argv, 5000);
        EXPECT_EQ(run.code, 2);
        EXPECT_EQ(run.out, "") << "no listening line";
    }
}
