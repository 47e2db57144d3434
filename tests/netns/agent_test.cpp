// The agent itself in a network of its own, built for an IPv6 address and
// for names of both families: the local peer on ::1 or 127.0.0.1, an address
// that refuses before the one that answers, one that swallows every packet,
// none that answers; and nginx listening on [::1] with auth_basic.
#include "netns.h"
#include "support/agent_fixture.h"
#include "support/e2e_checks.h"
#include "support/loopback_server.h"
#include "support/nginx.h"
#include "support/programs.h"
#include "support/run_agent.h"

#include <chrono>
#include <memory>
#include <regex>
#include <sys/stat.h>
#include <thread>

namespace {

using lines = std::vector<std::string>;

const char v6_agent[] = ZEMORAL_NETNS_V6_AGENT;          // [::1]
const char dual_agent[] = ZEMORAL_NETNS_DUAL_AGENT;      // dual.zemoral.test
const char silent_agent[] = ZEMORAL_NETNS_SILENT_AGENT;  // silent.zemoral.test
const char password[] = "six:to4";
const char target[] = "/dyn/dyndns.php?hostname=myhost&myip=1.1.1.1&backmx=NO&wildcard=OFF";
const char ok_reply[] = "HTTP/1.0 200 OK\r\nContent-Length: 4\r\n\r\ngood";

std::string ini(const std::string& pass)
{
    return "USERID: joe\nPASSWORD: " + pass + "\nHOSTNAME: myhost\nPERIOD: 0\nVERBOSE: 1\n";
}

// Every time in milliseconds as "N ms", which timing decides.
std::string without_times(const std::string& record)
{
    static const std::regex ms("[0-9]+ ms");
    return std::regex_replace(record, ms, "N ms");
}

// Whether want appears in got, in order and next to each other.
bool contains_run(const lines& got, const lines& want)
{
    return std::search(got.begin(), got.end(), want.begin(), want.end()) != got.end();
}

using e2e::show;

class AgentInNetns : public AgentTest {
protected:
    void SetUp() override
    {
        AgentTest::SetUp();
        REQUIRE_NETNS();
    }

    // Runs binary in a directory of its own; its records, times as "N ms".
    lines run(const char* binary, const std::string& name, const std::string& config, int code,
              double* took = nullptr)
    {
        std::string dir = run_dir(name, config);
        auto t0 = std::chrono::steady_clock::now();
        e2e::checked_run run = e2e::run_checked(binary, dir, code, "joe", password);
        if (took != nullptr)
            *took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        lines out;
        for (const std::string& record : e2e::records(run.log))
            out.push_back(without_times(record));
        return out;
    }
};

}  // namespace

// Each agent against the local peer where it listens: the request arrives
// whole, with the Host line as the build names the service, and the log
// tells each address tried and what became of it.
TEST_F(AgentInNetns, UpdateReachesThePeerOverTheFamilyThatAnswers)
{
    struct agent_case {
        const char* name;
        const char* binary;
        const char* host;    // the Host line
        const char* listen;  // where the peer listens; null: nowhere
        int code;
        lines records;       // in the log, one after the other
    };
    const agent_case cases[] = {
        {"an IPv6 address", v6_agent, "[::1]", "::1", 0,
         {"Attempting to connect with \"[::1]\" using port 0.", "Host name \"[::1]\" translated to \"::1\" (IPv6)."}},
        {"a name whose IPv6 address refuses", dual_agent, "dual.zemoral.test", "127.0.0.1", 0,
         {"Address \"::1\" (IPv6), tried at N ms, failed at N ms with code 10061.",
          "Address \"127.0.0.1\" (IPv4), tried at N ms, connected at N ms.",
          "Connected to \"dual.zemoral.test\" port " + netns::port_text() + "."}},
        {"a name whose IPv6 address answers", dual_agent, "dual.zemoral.test", "::1", 0,
         {"Address \"::1\" (IPv6), tried at N ms, connected at N ms.",
          "Connected to \"dual.zemoral.test\" port " + netns::port_text() + "."}},
        {"a name whose IPv6 address swallows every packet", silent_agent, "silent.zemoral.test", "127.0.0.1", 0,
         {"Address \"2001:db8::2\" (IPv6), tried at N ms, dropped at N ms: another one answered first.",
          "Address \"127.0.0.1\" (IPv4), tried at N ms, connected at N ms."}},
        {"a name that nothing answers", dual_agent, "dual.zemoral.test", nullptr, 8,
         {"*** ERROR in connect_socket() - \"dual.zemoral.test\" is not accepting connections at this time.",
          "*** ERROR - Update of \"myhost\" ended with status 0."}},
    };
    for (const agent_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<LoopbackServer> peer;
        if (c.listen != nullptr) {
            peer = std::make_unique<LoopbackServer>(std::vector<scripted_reply>{{ok_reply}}, netns::port, c.listen);
            ASSERT_TRUE(peer->listening()) << c.listen;
        }
        double took = 0;
        lines got = run(c.binary, std::to_string(&c - cases), ini(password), c.code, &took);
        EXPECT_TRUE(contains_run(got, c.records)) << show(got);
        EXPECT_LT(took, 5.0) << "no attempt may wait for the watchdog";
        if (peer) {
            ASSERT_TRUE(peer->wait_for_connections(1, 5000));
            EXPECT_EQ(peer->requests(), lines{expected_request(target, c.host, std::string("joe:") + password)});
            EXPECT_EQ(got.back(), "Normal Program Termination");
        }
    }
}

// nginx, listening on [::1] alone, takes the update of the agent built for
// "[::1]" behind auth_basic: it sees the request come from ::1 with the Host
// line "[::1]", and refuses a wrong password twice.
TEST_F(AgentInNetns, NginxOnIpv6LoopbackAcceptsTheUpdate)
{
    std::string nginx = find_program("nginx");
    std::string htpasswd = find_program("htpasswd");
    REQUIRE_OR_SKIP(!nginx.empty() && !htpasswd.empty(),
                    "nginx or htpasswd is missing (Debian: nginx apache2-utils)");
    std::string srv = dir_ + "/server";
    ASSERT_EQ(::mkdir(srv.c_str(), 0700), 0);
    ASSERT_EQ(run_program({htpasswd, "-cb", srv + "/htpasswd", "joe", password}, srv + "/htpasswd.out"), 0)
        << read_file(srv + "/htpasswd.out");
    write_file(srv + "/good.txt", "good\n");
    write_nginx_conf(srv, {.as_root = true,
                           .error_level = "",
                           .access_format = "$status|$remote_addr|$http_host|$request",
                           .server = "    listen [::1]:" + netns::port_text() + ";\n" +
                                     nginx_auth_location(srv, "/dyn/dyndns.php", "good.txt")});
    Background server(nginx_command(nginx, srv), srv + "/nginx.out");
    ASSERT_TRUE(accepting("::1", netns::port, 5000)) << nginx_said(srv);
    ASSERT_FALSE(accepting("127.0.0.1", netns::port, 0)) << "nginx must listen on ::1 alone";

    lines right = run(v6_agent, "right", ini(password), 0);
    EXPECT_TRUE(contains_run(right, {"SRSP> HTTP/1.1 200 OK"})) << show(right);
    run(v6_agent, "wrong", ini("not the password"), 8);
    lines access = wait_for_lines(srv + "/access.log", 3, 5000);
    std::string request = std::string("GET ") + target + " HTTP/1.0";
    EXPECT_EQ(access, (lines{"200|::1|[::1]|" + request, "401|::1|[::1]|" + request, "401|::1|[::1]|" + request}));
}
