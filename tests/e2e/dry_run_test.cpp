// --dry-run with the real binary: nothing reaches the update service and no
// ZEMORAL.LOG is written; what it prints is the request that a real run then
// sends, byte for byte but for the masked credentials and the line ends; a
// fault prints the line a start logs, whole, and ends with 8.
#include "support/agent_fixture.h"
#include "support/e2e_checks.h"
#include "support/loopback_server.h"
#include "support/run_agent.h"

#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

const char ok_reply[] = "HTTP/1.0 200 OK\r\nContent-Length: 4\r\n\r\ngood";
const char check_reply[] = "HTTP/1.0 200 OK\r\nContent-Length: 11\r\n\r\n203.0.113.7";
const char password[] = "Pw:7q9Zx!k";
const char placeholder_note[] =
    "Note: myip=1.1.1.1 is a placeholder, not your address: no address source is set. Set DETECT4 (or DETECT6) "
    "to \"interface\" or a check service's URL, or MYIP to the record's address.\n";

std::string account(int verbose = 0)
{
    return "USERID: joe\nPASSWORD: " + std::string(password) + "\nHOSTNAME: myhost\nPERIOD: 0\nVERBOSE: " +
           std::to_string(verbose) + "\n";
}

// The request as --dry-run shows it: the Authorization line masked, the
// line ends without their carriage returns.
std::string as_shown(const std::string& request)
{
    std::string out;
    for (std::string line : split_lines(request)) {
        EXPECT_TRUE(!line.empty() && line.back() == '\r') << "a request line without its CR LF: " << line;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        out += (line.rfind("Authorization: Basic ", 0) == 0 ? "Authorization: Basic ********" : line) + "\n";
    }
    return out;
}

bool exists(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// The records a real start logs, without the banner and the end that only a
// start has.
std::vector<std::string> start_records(const std::string& log)
{
    std::vector<std::string> out;
    for (const std::string& r : e2e::records(log))
        if (r != "Tavelmore 12 Zemoral Agent, version 1.1" && r != "Normal Program Termination")
            out.push_back(r);
    return out;
}

}  // namespace

class DryRun : public AgentTest {};

TEST_F(DryRun, PrintsTheRequestThatARealRunThenSendsAndSendsNothing)
{
    LoopbackServer build_default({{ok_reply}}, e2e_port);
    ASSERT_TRUE(build_default.listening()) << "port " << e2e_port << " is taken";
    LoopbackServer named({{ok_reply}}, 0);
    ASSERT_TRUE(named.listening());
    LoopbackServer check({{check_reply}}, 0);
    ASSERT_TRUE(check.listening());
    const std::string at = "127.0.0.1:" + std::to_string(named.port());
    const std::string check_url = "http://127.0.0.1:" + std::to_string(check.port()) + "/ip";
    const std::string build_url = "http://127.0.0.1:" + std::to_string(e2e_port);
    const std::string fields = "?hostname=myhost&myip=1.1.1.1&backmx=NO&wildcard=OFF";
    struct dry_case {
        const char* name;
        std::string config;
        std::vector<std::string> args;  // besides --dry-run
        LoopbackServer* server;
        std::string url;
        bool placeholder;
        std::size_t checks;  // connections the check service gets from each run
    };
    const dry_case cases[] = {
        {"the build's service", account(), {}, &build_default, build_url + "/dyn/dyndns.php" + fields, true, 0},
        {"SERVICE", account() + "SERVICE: http://" + at + "/nic/update\n", {}, &named,
         "http://" + at + "/nic/update" + fields, true, 0},
        {"SERVICE by name, MYIP set, --config", account(1) + "SERVICE: http://localhost:" +
             std::to_string(named.port()) + "/nic/update\nMYIP: 192.0.2.7\n", {"--config", "other.ini"}, &named,
         "http://localhost:" + std::to_string(named.port()) +
             "/nic/update?hostname=myhost&myip=192.0.2.7&backmx=NO&wildcard=OFF", false, 0},
        {"a check service", account() + "DETECT4: " + check_url + "\n", {}, &build_default,
         build_url + "/dyn/dyndns.php?hostname=myhost&myip=203.0.113.7&backmx=NO&wildcard=OFF", false, 1},
    };
    for (const dry_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string d = run_dir(std::to_string(&c - cases), c.config);
        if (!c.args.empty())
            write_file(d + "/other.ini", c.config);
        if (!c.args.empty())
            write_file(d + "/ZEMORAL.INI", "USERID: wrong\nPASSWORD: wrong\nHOSTNAME: wrong\n");
        std::size_t updates = c.server->requests().size();
        std::size_t checks = check.requests().size();
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), "--dry-run");

        agent_exit dry = run_agent(d, 10000, args);
        e2e::expect_ran(dry, 0);
        EXPECT_EQ(c.server->requests().size(), updates) << "the dry run sent the update";
        EXPECT_EQ(check.requests().size(), checks + c.checks);
        for (std::size_t i = checks; i < check.requests().size(); i++) {
            EXPECT_EQ(check.requests()[i].find("Authorization"), std::string::npos) << "a check got credentials";
        }
        EXPECT_FALSE(exists(d + "/ZEMORAL.LOG")) << "the dry run wrote a log";
        e2e::expect_secret_absent("", dry.console, password);
        e2e::expect_secret_absent("", dry.console, e2e::basic_credentials(std::string("joe:") + password));

        agent_exit real = run_agent(d, 10000, c.args);
        e2e::expect_ran(real, 0);
        std::vector<std::string> sent = c.server->requests();
        ASSERT_EQ(sent.size(), updates + 1) << read_file(d + "/ZEMORAL.LOG");
        // What the dry run printed, after any record of the detection (VERBOSE 1).
        std::string shown = "URL: " + c.url + "\nRequest:\n" + as_shown(sent.back()) +
                            (c.placeholder ? placeholder_note : "");
        std::size_t from = dry.console.find("URL: ");
        ASSERT_NE(from, std::string::npos) << dry.console;
        EXPECT_EQ(dry.console.substr(from), shown);
    }
}

// A fault prints the records a start would log (whole, for there is no log
// file to hold them), ends with 8 and sends nothing.
TEST_F(DryRun, FaultPrintsTheStartsLineAndEndsWith8)
{
    LoopbackServer build_default({{ok_reply}}, e2e_port);
    ASSERT_TRUE(build_default.listening()) << "port " << e2e_port << " is taken";
    LoopbackServer check({{"HTTP/1.0 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n"}}, 0);
    ASSERT_TRUE(check.listening());
    const std::string check_url = "http://127.0.0.1:" + std::to_string(check.port()) + "/ip";
    struct fault_case {
        const char* name;
        std::string config;  // "": none
        std::vector<std::string> lines;
    };
    const fault_case cases[] = {
        {"no configuration", "", {"*** ERROR - \"ZEMORAL.INI\" file not found."}},
        {"no password", "USERID: joe\nHOSTNAME: h\n", {"*** ERROR - No \"password\" in \"ZEMORAL.INI\" file."}},
        {"a bad SERVICE", account() + "SERVICE: http://joe:" + password + "@127.0.0.1/nic/update\n",
         {"*** ERROR - Bad \"service\" in \"ZEMORAL.INI\" file: \"http://joe:********@127.0.0.1/nic/update\": it "
          "holds user info."}},
        {"no address detected", account() + "DETECT4: " + check_url + "\n",
         {"*** ERROR - Address check ended with status 500: \"" + check_url + "\".",
          "*** ERROR - No address detected: update of \"myhost\" not sent."}},
    };
    for (const fault_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string d = dir_ + "/" + std::to_string(&c - cases);
        ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
        if (!c.config.empty())
            write_file(d + "/ZEMORAL.INI", c.config);
        agent_exit dry = run_agent(d, 10000, {"--dry-run"});
        e2e::expect_ran(dry, 8);
        EXPECT_FALSE(exists(d + "/ZEMORAL.LOG")) << "the dry run wrote a log";
        std::vector<std::string> printed;
        for (const std::string& line : split_lines(dry.console)) {
            EXPECT_TRUE(e2e::is_record(line)) << line;
            if (e2e::is_record(line))
                printed.push_back(line.substr(25));
        }
        EXPECT_EQ(printed, c.lines);
        e2e::expect_secret_absent("", dry.console, password);

        agent_exit real = run_agent(d, 10000);
        e2e::expect_ran(real, 8);
        EXPECT_EQ(start_records(read_file(d + "/ZEMORAL.LOG")), printed) << "a start logs other lines";
    }
    EXPECT_TRUE(build_default.requests().empty()) << "an update was sent";
}
