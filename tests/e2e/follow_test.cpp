// The real binary following its address through a check service: the
// detected address goes as myip in place of MYIP, the check service never
// sees the credentials, and an address that does not count sends nothing.
#include "support/agent_fixture.h"
#include "support/e2e_checks.h"
#include "support/loopback_server.h"
#include "support/run_agent.h"

#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

std::string answer(const std::string& body)
{
    return "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

}  // namespace

using FollowE2E = AgentTest;

// The scheme matches in any case, as the start-up check takes it: an upper
// case URL must not quietly turn into a reading of the interface.
TEST_F(FollowE2E, CheckServiceAddressIsSentInPlaceOfMyip)
{
    for (const char* scheme : {"http", "HTTP", "Http"}) {
        SCOPED_TRACE(scheme);
        LoopbackServer check({{answer("Current IP Address: 203.0.113.9\n")}});
        ASSERT_TRUE(check.listening());
        LoopbackServer service({{answer("good 203.0.113.9\n")}}, e2e_port);
        ASSERT_TRUE(service.listening()) << "port " << e2e_port << " is taken";
        std::string dir = run_dir(scheme, "USERID: joe\nPASSWORD: Pw:7q9Zx!k\nHOSTNAME: myhost\nMYIP: 198.51.100.1\n"
                                          "PERIOD: 0\nVERBOSE: 1\nDETECT4: " + std::string(scheme) +
                                              "://127.0.0.1:" + std::to_string(check.port()) + "/ip\n");
        agent_exit r = run_agent(dir, 10000);
        e2e::expect_ran(r, 0);
        std::vector<std::string> asked = check.requests();
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0].rfind("GET /ip HTTP/1.0\r\n", 0), 0u) << asked[0];
        EXPECT_EQ(asked[0].find("Authorization"), std::string::npos) << asked[0];
        std::vector<std::string> updates = service.requests();
        ASSERT_EQ(updates.size(), 1u);
        EXPECT_NE(updates[0].find("&myip=203.0.113.9&"), std::string::npos) << updates[0];
        std::string log = read_file(dir + "/ZEMORAL.LOG");
        EXPECT_NE(log.find("IPv4 address 203.0.113.9 found by \"" + std::string(scheme) + "://127.0.0.1:"),
                  std::string::npos)
            << log;
    }
}

// A private address from the check service is no address of the host's on
// the Internet: nothing is sent, neither it nor MYIP, and the run fails.
TEST_F(FollowE2E, PrivateAnswerSendsNothing)
{
    LoopbackServer check({{answer("192.168.1.5")}});
    ASSERT_TRUE(check.listening());
    LoopbackServer service({{answer("good")}}, e2e_port);
    ASSERT_TRUE(service.listening()) << "port " << e2e_port << " is taken";
    std::string url = "http://127.0.0.1:" + std::to_string(check.port()) + "/";
    std::string dir = run_dir("private", "USERID: joe\nPASSWORD: Pw:7q9Zx!k\nHOSTNAME: myhost\nPERIOD: 0\n"
                                         "DETECT4: " + url + "\n");
    agent_exit r = run_agent(dir, 10000);
    e2e::expect_ran(r, 8);
    EXPECT_EQ(check.requests().size(), 1u);
    EXPECT_TRUE(service.requests().empty());
    EXPECT_EQ(e2e::records(read_file(dir + "/ZEMORAL.LOG")),
              (std::vector<std::string>{
                  "Tavelmore 12 Zemoral Agent, version 1.1",
                  "*** ERROR - Not a public address: 192.168.1.5, answered by the address check \"" + url + "\".",
                  "*** ERROR - No address detected: update of \"myhost\" not sent.",
                  "Normal Program Termination"}));
}
