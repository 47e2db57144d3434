// The first end-to-end run.
#include "support/agent_fixture.h"
#include "support/e2e_checks.h"
#include "support/loopback_server.h"
#include "support/run_agent.h"

// Runs the agent once against a scripted local server, then checks its exit code and the one
// request it sent.
class Smoke : public AgentTest {};

TEST_F(Smoke, SingleUpdateAgainstLoopback)
{
    LoopbackServer server({{"HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello"}}, e2e_port);
    ASSERT_TRUE(server.listening()) << "port " << e2e_port << " is taken";
    // With PERIOD 0 the agent makes one update and ends by itself, so the run comes back with code
    // 0.
    write_file(dir_ + "/ZEMORAL.INI", "USERID: joe\nPASSWORD: pw\nHOSTNAME: h\nPERIOD: 0\n");
    agent_exit r = run_agent(dir_, 10000);
    e2e::expect_ran(r, 0);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0],
              expected_request("/dyn/dyndns.php?hostname=h&myip=1.1.1.1&backmx=NO&wildcard=OFF", "127.0.0.1",
                               "joe:pw"));
}
