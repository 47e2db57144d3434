// Two tables of names and numbers: the port that 0 stands for, from the build
// and the services database, and Linux errno values as the stack's codes.
#include "state/state.h"
#include "net/net.h"
#include "platform/platform.h"
#include "support/agent_fixture.h"
#include "support/loopback_server.h"

#include <arpa/inet.h>
#include <cerrno>
#include <map>
#include <string>
#include <vector>

namespace {

// A services database of the test's own, recording what is asked of it.
std::map<std::string, int> services;  // "name/proto" to port, host order
std::vector<std::string> asked;

int fake_services(const char* name, const char* proto, serv_entry* out)
{
    std::string key = std::string(name) + "/" + proto;
    asked.push_back(key);
    auto found = services.find(key);
    if (found == services.end())
        return 0;
    out->s_port = htons(static_cast<std::uint16_t>(found->second));
    return 1;
}

class ServicesLookup : public AgentTest {
protected:
    void SetUp() override
    {
        AgentTest::SetUp();
        services.clear();
        asked.clear();
        tcpip.getservbyname = fake_services;
    }
};

}  // namespace

// A port that the build names wins; without one, plain HTTP asks for
// "www-http" first, then "http" and "www", else 80; TLS asks for "https",
// else 443. The stack's own lookup is the database alone.
TEST_F(ServicesLookup, BuildPortThenTheDatabaseThenTheWellKnownPort)
{
    struct lookup_case {
        const char* name;
        int port_setting;
        int secure;
        std::map<std::string, int> database;
        int port;  // host order
        std::vector<std::string> asked;
    };
    const lookup_case cases[] = {
        {"the build's port", 8080, 0, {{"www-http/tcp", 8123}}, 8080, {}},
        {"the build's port over TLS", 8443, 1, {{"https/tcp", 4443}}, 8443, {}},
        {"a www-http entry", 0, 0, {{"www-http/tcp", 8123}, {"http/tcp", 80}}, 8123, {"www-http/tcp"}},
        {"an http entry", 0, 0, {{"http/tcp", 81}}, 81, {"www-http/tcp", "http/tcp"}},
        {"a www entry", 0, 0, {{"www/tcp", 82}}, 82, {"www-http/tcp", "http/tcp", "www/tcp"}},
        {"no entry", 0, 0, {{"https/tcp", 4443}}, 80, {"www-http/tcp", "http/tcp", "www/tcp"}},
        {"an https entry", 0, 1, {{"https/tcp", 4443}, {"www-http/tcp", 8123}}, 4443, {"https/tcp"}},
        {"no https entry", 0, 1, {{"www-http/tcp", 8123}, {"http/tcp", 80}}, 443, {"https/tcp"}},
    };
    for (const lookup_case& c : cases) {
        SCOPED_TRACE(c.name);
        services = c.database;
        asked.clear();
        EXPECT_EQ(http_service_port(c.port_setting, c.secure), c.port);
        EXPECT_EQ(asked, c.asked);
    }

    services = {{"www-http/tcp", 8123}, {"ftp/tcp", 21}};
    tcpip.getservbyname = tcpip_posix.getservbyname;
    serv_entry entry{};
    EXPECT_EQ(tcpip.getservbyname("gopher-of-nowhere", "tcp", &entry), 0);
    if (tcpip.getservbyname("ftp", "tcp", &entry)) {
        EXPECT_EQ(ntohs(entry.s_port), 21) << "the system's database";
    }
}

// Port 0 connects where the database's "www-http" entry points.
TEST_F(ServicesLookup, ConnectionOnPort0GoesToTheWwwHttpEntry)
{
    LoopbackServer server({{"", scripted_reply::CLOSE, 0, false}});
    ASSERT_TRUE(server.listening());
    ASSERT_EQ(http_port_setting, 0) << "the unit tests' build names no port";
    services["www-http/tcp"] = server.port();
    open_test_log();
    agent.verbose.store(1);
    {
        StdoutCapture quiet;
        ASSERT_EQ(connect_socket("127.0.0.1", 0), 1);
    }
    EXPECT_TRUE(server.wait_for_connections(1, 5000));
    EXPECT_NE(log_text().find("Connected to \"127.0.0.1\" port " + std::to_string(server.port()) + "."),
              std::string::npos)
        << log_text();
    tcpip.soclose(agent.sock.load());
    agent.sock.store(-1);
}

// A condition that BSD knows gives 10000 plus BSD's number: the numbers 1 to
// 34 but 11 are the same on both; from 35 on and for 11 they differ. One that
// BSD lacks gives 11000 plus its Linux number, never a code of another.
TEST(ErrnoMap, ConditionsMapToBsdNumbers)
{
    const std::pair<int, int> table[] = {
        {EPERM, 10001},         {ENOENT, 10002},       {EINTR, 10004},         {EIO, 10005},
        {EBADF, 10009},         {ENOMEM, 10012},       {EACCES, 10013},        {EFAULT, 10014},
        {EINVAL, 10022},        {ENFILE, 10023},       {EMFILE, 10024},        {ENOSPC, 10028},
        {EPIPE, 10032},         {ERANGE, 10034},       {EAGAIN, 10035},        {EWOULDBLOCK, 10035},
        {EDEADLK, 10011},       {EINPROGRESS, 10036},  {EALREADY, 10037},      {ENOTSOCK, 10038},
        {EMSGSIZE, 10040},      {EOPNOTSUPP, 10045},   {EAFNOSUPPORT, 10047},  {EADDRINUSE, 10048},
        {EADDRNOTAVAIL, 10049}, {ENETUNREACH, 10051},  {ECONNABORTED, 10053},  {ECONNRESET, 10054},
        {ENOBUFS, 10055},       {EISCONN, 10056},      {ENOTCONN, 10057},      {ETIMEDOUT, 10060},
        {ECONNREFUSED, 10061},  {ELOOP, 10062},        {ENAMETOOLONG, 10063},  {EHOSTDOWN, 10064},
        {EHOSTUNREACH, 10065},  {ENOSYS, 10078},       {ENOMEDIUM, 11000 + ENOMEDIUM},
        {EKEYEXPIRED, 11000 + EKEYEXPIRED},            {ECHRNG, 11000 + ECHRNG},
    };
    for (const auto& [err, code] : table)
        EXPECT_EQ(sock_code_from_errno(err), code) << "errno " << err;
    std::map<int, int> first_errno;
    for (int err = 1; err < 134; err++) {
        int code = sock_code_from_errno(err);
        EXPECT_TRUE((code > 10000 && code < 10100) || code == 11000 + err) << "errno " << err << ": " << code;
        auto [at, fresh] = first_errno.emplace(code, err);
        EXPECT_TRUE(fresh) << "errno " << err << " and " << at->second << " both give " << code;
    }
}
