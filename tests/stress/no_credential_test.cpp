// The real binary at VERBOSE 2, with every byte sent and received dumped,
// through the exchanges it meets (200, 401 twice, each framing, a reset):
// neither the password, nor its Base64 form, nor the Base64 form of
// user:password appears in ZEMORAL.LOG or on the console, not even split
// across the rows of a hex dump, while the peer does receive them.
#include "log_shape.h"
#include "support/agent_fixture.h"
#include "support/fake_stack.h"
#include "support/loopback_server.h"
#include "support/run_agent.h"

#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

const std::string user = "joe";
const std::string password = "Sup3r-S3cret!pw";

struct exchange_case {
    const char* name;
    std::vector<scripted_reply> script;
    std::size_t connections;
    int code = 0;  // 8: the update failed
};

const exchange_case cases[] = {
    {"200 with Content-Length", {{"HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\ngood 1.2.3.4"}}, 1},
    {"401 twice", {{"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"x\"\r\nContent-Length: 7\r\n\r\nbadauth"}}, 2, 8},
    {"chunked", {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\ngood \r\n7\r\n1.2.3.4\r\n0\r\n\r\n"}}, 1},
    {"until close", {{"HTTP/1.0 200 OK\r\n\r\ngood 1.2.3.4\r\nnochg\r\n"}}, 1},
    {"reset inside the body", {{"HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\ngood", scripted_reply::RESET}}, 1},
};

class NoCredential : public AgentTest {};

}  // namespace

TEST_F(NoCredential, NeitherPasswordNorItsBase64InLogOrConsole)
{
    const std::vector<std::string> secrets = {password, base64_text(password), base64_text(user + ":" + password)};
    for (const exchange_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string run_dir = dir_ + "/" + std::to_string(&c - cases);
        ASSERT_EQ(::mkdir(run_dir.c_str(), 0700), 0);
        write_file(run_dir + "/ZEMORAL.INI",
                   "USERID: " + user + "\nPASSWORD: " + password + "\nHOSTNAME: h\nPERIOD: 0\nVERBOSE: 2\n");
        LoopbackServer server(c.script, e2e_port);
        ASSERT_TRUE(server.listening()) << "port " << e2e_port << " is taken";
        agent_exit r = run_agent(run_dir, 10000);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.errors, "");

        // The credentials did pass through the agent.
        ASSERT_EQ(server.requests().size(), c.connections);
        for (const std::string& request : server.requests())
            EXPECT_NE(request.find("Authorization: Basic " + secrets[2] + "\r\n"), std::string::npos) << request;

        std::string log = read_file(run_dir + "/ZEMORAL.LOG");
        EXPECT_EQ(log_shape::fault(log), "");
        EXPECT_NE(log.find("CHDR> Authorization: Basic ********\n"), std::string::npos) << "the masked line is logged";
        EXPECT_NE(log.find("   Password: ********\n"), std::string::npos) << "the listing masks the password";
        // The dumps decoded back into bytes, so that a secret split across
        // two rows is found as well.
        std::vector<std::string> entries = log_transcript(log);
        for (const std::string& secret : secrets) {
            EXPECT_EQ(log.find(secret), std::string::npos) << "[" << secret << "] in ZEMORAL.LOG";
            EXPECT_EQ(r.console.find(secret), std::string::npos) << "[" << secret << "] on the console";
            for (const std::string& entry : entries)
                EXPECT_EQ(entry.find(secret), std::string::npos) << "[" << secret << "] in [" << entry << "]";
        }
    }
}
