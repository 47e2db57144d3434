// The real binary and the service's answer: a refusal for good ends even a
// periodic agent with exit code 6 and nothing more sent, a pause fails a
// single update with 8; and a build for another service path sends that path.
#include "support/agent_fixture.h"
#include "support/e2e_checks.h"
#include "support/loopback_server.h"
#include "support/run_agent.h"

#include <ctime>
#include <string>
#include <sys/stat.h>
#include <time.h>
#include <vector>

namespace {

using e2e::banner;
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
        {"badsys", {{answer("badsys\n")}}, 1,
         "the service does not take this kind of update: check that SERVICE is its update path"},
        {"!yours", {{answer("!yours")}}, 1, "the host name belongs to another account: check HOSTNAME and USERID"},
        {"!active", {{answer("!active\r\n")}}, 1,
         "the host name is not active at the service: activate it there, or check HOSTNAME"},
        {"conflict A", {{answer("conflict A\n")}}, 1,
         "the host name holds another record that conflicts with an IPv4 (A) record: mend its records at the service"},
        {"conflict AAAA", {{answer("conflict AAAA")}}, 1,
         "the host name holds another record that conflicts with an IPv6 (AAAA) record: mend its records at the "
         "service"},
        // The sent address is MYIP's starting value, 1.1.1.1.
        {"good 127.0.0.1", {{answer("good 127.0.0.1\n")}}, 1,
         "the service ignored the update, which is its sign of an agent it refuses: ask the service why"},
    };
    for (const stop_case& c : cases) {
        SCOPED_TRACE(c.code);
        LoopbackServer server(c.script, e2e_port);
        ASSERT_TRUE(server.listening()) << "port " << e2e_port << " is taken";
        std::string dir = run_dir(std::to_string(&c - cases), ini(1));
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
        {"good for two addresses", "good 192.0.2.7,2001:db8::7", 0, {}},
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

// A 429 ends a single update with 8 and says when to try again: the time its
// Retry-After names, or 30 minutes from now without one; nothing more is sent.
TEST_F(VerdictE2E, SingleUpdateAskedToPauseSaysWhenToTryAgain)
{
    struct pause_case {
        const char* name;
        std::string headers;
        long pause_s;
        std::string length;
    };
    const pause_case cases[] = {
        {"seconds", "Retry-After: 120\r\n", 120, "(2 minutes)"},
        {"none", "", 1800, "(30 minutes, as it named no time)"},
    };
    for (const pause_case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer server({{"HTTP/1.1 429 Too Many Requests\r\n" + c.headers + "Content-Length: 0\r\n\r\n"}},
                              e2e_port);
        ASSERT_TRUE(server.listening()) << "port " << e2e_port << " is taken";
        std::string dir = run_dir(c.name, ini(0));
        std::time_t before = std::time(nullptr);
        agent_exit r = run_agent(dir, 10000);
        std::time_t after = std::time(nullptr);
        e2e::expect_ran(r, 8);
        EXPECT_EQ(server.requests().size(), 1u);
        std::vector<std::string> logged = e2e::records(read_file(dir + "/ZEMORAL.LOG"));
        ASSERT_EQ(logged.size(), 3u);
        EXPECT_EQ(logged[0], banner);
        EXPECT_EQ(logged[2], "Normal Program Termination");
        const std::string head =
            "*** ERROR - Update of \"myhost\" ended with status 429: the service asks for a pause: try again after ";
        ASSERT_EQ(logged[1].substr(0, head.size()), head);
        // The time in the log's local form, between the run's start and end plus the pause.
        std::string rest = logged[1].substr(head.size());
        std::tm when{};
        const char* end = ::strptime(rest.c_str(), "%a %b %d %H:%M:%S %Y", &when);
        ASSERT_NE(end, nullptr) << rest;
        when.tm_isdst = -1;
        std::time_t until = std::mktime(&when);
        EXPECT_GE(until, before + c.pause_s);
        EXPECT_LE(until, after + c.pause_s);
        EXPECT_EQ(std::string(end), " " + c.length + ".");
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
