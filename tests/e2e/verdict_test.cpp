// The real binary and the service's answer: a refusal for good ends even a
// periodic agent with exit code 6 and nothing more sent, a pause fails a
// single update with 8; and a build for another service path sends that path.
#include "support/agent_fixture.h"
#include "support/e2e_checks.h"
#include "support/loopback_server.h"
#include "support/run_agent.h"

#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

const char banner[] = "Tavelmore 12 Zemoral Agent, version 1.1";
const char stop_record[] = "The agent stops: no further update until its configuration is mended.";

std::string ini(int period)
{
    return "USERID: joe\nPASSWORD: Pw:7q9Zx!k\nHOSTNAME: myhost\nPERIOD: " + std::to_string(period) + "\nVERBOSE: 0\n";
}

std::string answer(const std::string& body)
{
    return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

}  // namespace

using VerdictE2E = AgentTest;

// The periodic agent would otherwise sleep an hour and send the refused
// update again: it ends at once, each code with its own record.
TEST_F(VerdictE2E, RefusalForGoodEndsAPeriodicAgentWith6)
{
    struct stop_case {
        const char* code;
        std::vector<scripted_reply> script;
        std::size_t requests;
        const char* meaning;
    };
    const std::string unauthorized = "HTTP/1.1 401 Unauthorized\r\nContent-Length: 7\r\n\r\nbadauth";
    const stop_case cases[] = {
        {"badauth", {{unauthorized}, {answer("badauth\n")}}, 2,
         "the user id or password was refused: check USERID and PASSWORD"},
        {"!donator", {{answer("!donator")}}, 1,
         "the update asks for a feature that this account does not have: check MX, BACKMX and WILDCARD"},
        {"notfqdn", {{answer("notfqdn\r\n")}}, 1,
         "the host name is not a fully qualified domain name: check HOSTNAME"},
        {"nohost", {{answer("nohost 192.0.2.7\n")}}, 1,
         "the host name is not in this account: check HOSTNAME and USERID"},
        {"numhost", {{answer("numhost")}}, 1, "too many host names in one update: name fewer in HOSTNAME"},
        {"abuse", {{answer("abuse\n")}}, 1,
         "the service has blocked this host name for abuse: ask the service to unblock it"},
        {"badagent", {{"HTTP/1.0 200 OK\r\n\r\nbadagent\r\n"}}, 1,
         "the service refuses this agent or its request: ask the service why"},
    };
    for (const stop_case& c : cases) {
        SCOPED_TRACE(c.code);
        LoopbackServer server(c.script, e2e_port);
        ASSERT_TRUE(server.listening()) << "port " << e2e_port << " is taken";
        std::string dir = run_dir(c.code, ini(1));
        agent_exit r = run_agent(dir, 10000);
        e2e::expect_ran(r, 6);
        EXPECT_EQ(server.requests().size(), c.requests) << "an update was sent after the refusal";
        std::string log = read_file(dir + "/ZEMORAL.LOG");
        const std::string refused =
            std::string("*** ERROR - Service answered \"") + c.code + "\" for \"myhost\": " + c.meaning + ".";
        EXPECT_EQ(e2e::records(log),
                  (std::vector<std::string>{banner, refused, stop_record, "Normal Program Termination"}));
        e2e::expect_console_mirrors_log(r.console, log);
    }
}

// A single update that the service asks to pause fails with 8, as any failed
// one does, and says why; a refusal for good gives 6 there too.
TEST_F(VerdictE2E, SingleUpdateEndsBy8AfterAPauseAnd6AfterARefusal)
{
    struct single_case {
        const char* name;
        std::string body;
        int code;
        std::vector<std::string> logged;  // between the banner and the end
    };
    const single_case cases[] = {
        {"911", "911\n", 8,
         {"*** ERROR - Service answered \"911\" for \"myhost\": the service has a problem of its own, and asks for a "
          "pause of 30 minutes."}},
        {"dnserr", "dnserr", 8,
         {"*** ERROR - Service answered \"dnserr\" for \"myhost\": the service's DNS failed, and it asks for a pause "
          "of 30 minutes."}},
        {"nohost", "nohost", 6,
         {"*** ERROR - Service answered \"nohost\" for \"myhost\": the host name is not in this account: check "
          "HOSTNAME and USERID.",
          stop_record}},
        {"good", "good 192.0.2.7", 0, {}},
        {"a body in no code", "OK, done", 0, {}},
    };
    for (const single_case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer server({{answer(c.body)}}, e2e_port);
        ASSERT_TRUE(server.listening()) << "port " << e2e_port << " is taken";
        std::string dir = run_dir(c.name, ini(0));
        agent_exit r = run_agent(dir, 10000);
        e2e::expect_ran(r, c.code);
        EXPECT_EQ(server.requests().size(), 1u);
        std::vector<std::string> expected = {banner};
        expected.insert(expected.end(), c.logged.begin(), c.logged.end());
        expected.push_back("Normal Program Termination");
        EXPECT_EQ(e2e::records(read_file(dir + "/ZEMORAL.LOG")), expected);
    }
}

// A twin of the agent built with ZEMORAL_UPDATE_PATH=/nic/update: the request
// goes to that path with the same query, and --version names it.
TEST_F(VerdictE2E, BuildForAnotherPathSendsThatPath)
{
    LoopbackServer server({{answer("good 192.0.2.7\n")}}, e2e_port);
    ASSERT_TRUE(server.listening()) << "port " << e2e_port << " is taken";
    std::string dir = run_dir("nic", ini(0));
    agent_exit r = run_binary(ZEMORAL_NIC_UPDATE_BINARY, dir, 10000);
    e2e::expect_ran(r, 0);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0], expected_request("/nic/update?hostname=myhost&myip=1.1.1.1&backmx=NO&wildcard=OFF",
                                                     "127.0.0.1", "joe:Pw:7q9Zx!k"));

    std::string empty = run_dir("version", "");
    agent_exit v = wait_agent_process(start_binary_process(ZEMORAL_NIC_UPDATE_BINARY, empty, {"--version"}), empty,
                                      5000);
    EXPECT_EQ(v.code, 0);
    EXPECT_EQ(v.console, "Tavelmore 12 Zemoral Agent, version 1.1\nUpdate service: 127.0.0.1, path /nic/update, port " +
                             std::to_string(e2e_port) + ", plain HTTP\n");
}
