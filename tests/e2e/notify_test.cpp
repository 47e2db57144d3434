// The service manager's notifications from the real binary: a datagram
// socket of the test's own stands in for the manager's, as a path and as an
// abstract name. READY=1 once started, a STATUS= line after the update that
// names the record and its address, STOPPING=1 on SIGTERM; a socket nobody
// listens on changes nothing else.
#include "support/agent_fixture.h"
#include "support/e2e_checks.h"
#include "support/loopback_server.h"
#include "support/run_agent.h"

#include <atomic>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <sys/stat.h>
#include <tuple>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

// A datagram socket bound to name (a path, or '@' and an abstract name), as
// the manager's socket is.
class NotifySocket {
public:
    explicit NotifySocket(const std::string& name) : name_(name)
    {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, name.data(), name.size());
        socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
        if (name[0] == '@')
            address.sun_path[0] = '\0';
        else
            len += 1;
        if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), len) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~NotifySocket()
    {
        if (fd_ >= 0)
            ::close(fd_);
        if (name_[0] == '/')
            ::unlink(name_.c_str());
    }
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    bool bound() const { return fd_ >= 0; }
    // The next datagram within timeout_ms; "" when none came.
    std::string next(int timeout_ms)
    {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) != 1)
            return "";
        char buf[4096];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    }

private:
    std::string name_;
    int fd_ = -1;
};

std::string abstract_name()
{
    static std::atomic<int> count{0};
    return "@zemoral-notify-" + std::to_string(::getpid()) + "-" + std::to_string(count++);
}

const char* const good_reply = "HTTP/1.0 200 OK\r\nContent-Length: 15\r\n\r\ngood 192.0.2.7\n";
const char* const periodic_config =
    "USERID: joe\nPASSWORD: pw\nHOSTNAME: home.example.net\nMYIP: 192.0.2.7\nPERIOD: 1\n";

class Notify : public AgentTest, public ::testing::WithParamInterface<bool> {
protected:
    // The socket's name: a path in the test's directory, or an abstract one.
    std::string socket_name() { return GetParam() ? dir_ + "/notify.sock" : abstract_name(); }
};

}  // namespace

TEST_P(Notify, ReadyThenStatusOfTheUpdateThenStoppingOnSigterm)
{
    LoopbackServer server({{good_reply}}, e2e_port);
    ASSERT_TRUE(server.listening()) << "port " << e2e_port << " is taken";
    std::string name = socket_name();
    NotifySocket manager(name);
    ASSERT_TRUE(manager.bound()) << name;
    write_file(dir_ + "/ZEMORAL.INI", periodic_config);
    scoped_env notify("NOTIFY_SOCKET", name);
    pid_t pid = start_agent_process(dir_);

    EXPECT_EQ(manager.next(10000), "READY=1");
    std::string status = manager.next(10000);
    EXPECT_EQ(status.rfind("STATUS=home.example.net \u2192 192.0.2.7 (good, ", 0), 0u) << status;
    EXPECT_NE(status.find("; next: "), std::string::npos) << status;
    EXPECT_EQ(server.requests().size(), 1u);

    ::kill(pid, SIGTERM);
    EXPECT_EQ(manager.next(10000), "STOPPING=1");
    agent_exit r = wait_agent_process(pid, dir_, 10000);
    e2e::expect_ran(r, 8);
    EXPECT_EQ(manager.next(0), "") << "nothing after STOPPING=1";
}

INSTANTIATE_TEST_SUITE_P(PathAndAbstract, Notify, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Path" : "Abstract";
                         });

// Nobody listens on the socket, or it names no kind the agent knows: the
// run's request, log, console and exit code are those of a run without it.
TEST(NotifyUnreachable, ChangesNothingElse)
{
    // Too long for a socket's address, an abstract name without a name, a relative path.
    const std::string names[] = {"/nonexistent/zemoral/notify.sock", abstract_name(), "vsock:2:9999",
                                 "/" + std::string(200, 'n'), "@", "relative/notify.sock"};
    auto one_run = [](const std::string& dir, const char* notify_socket) {
        LoopbackServer server({{good_reply}}, e2e_port);
        EXPECT_TRUE(server.listening()) << "port " << e2e_port << " is taken";
        write_file(dir + "/ZEMORAL.INI",
                   "USERID: joe\nPASSWORD: pw\nHOSTNAME: home.example.net\nMYIP: 192.0.2.7\nPERIOD: 0\nVERBOSE: 1\n");
        agent_exit r;
        if (notify_socket != nullptr) {
            scoped_env notify("NOTIFY_SOCKET", notify_socket);
            r = run_agent(dir, 10000);
        } else {
            ::unsetenv("NOTIFY_SOCKET");
            r = run_agent(dir, 10000);
        }
        e2e::expect_ran(r, 0);
        std::vector<std::string> requests = server.requests();
        return std::make_tuple(r.code, requests, e2e::records(read_file(dir + "/ZEMORAL.LOG")),
                               e2e::records(r.console));
    };
    char tmpl[] = "/tmp/zemoral-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    std::string base = tmpl;
    ASSERT_EQ(::mkdir((base + "/plain").c_str(), 0700), 0);
    auto plain = one_run(base + "/plain", nullptr);
    for (std::size_t i = 0; i < std::size(names); i++) {
        std::string dir = base + "/run" + std::to_string(i);
        ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
        EXPECT_EQ(one_run(dir, names[i].c_str()), plain) << names[i];
    }
    if (!::testing::Test::HasFailure())
        (void)std::system(("rm -rf '" + base + "'").c_str());
}
