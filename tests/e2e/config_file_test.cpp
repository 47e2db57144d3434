// --config FILE with the real binary: the settings come from FILE, the log
// stays ZEMORAL.LOG in the working directory, and every line about the
// configuration names FILE as given.
#include "support/agent_fixture.h"
#include "support/e2e_checks.h"
#include "support/loopback_server.h"
#include "support/run_agent.h"

#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using e2e::banner;
const char ok_reply[] = "HTTP/1.0 200 OK\r\nContent-Length: 4\r\n\r\ngood";

}  // namespace

class ConfigFile : public AgentTest {};

// The file named is read, the working directory's ZEMORAL.INI is not, and
// the log is written where the agent runs, not beside the file.
TEST_F(ConfigFile, SettingsComeFromTheFileNamedAndTheLogStaysInTheWorkingDirectory)
{
    LoopbackServer server({{ok_reply}}, e2e_port);
    ASSERT_TRUE(server.listening()) << "port " << e2e_port << " is taken";
    std::string run_dir = dir_ + "/run";
    std::string etc = dir_ + "/etc";
    ASSERT_EQ(::mkdir(run_dir.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(etc.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((run_dir + "/conf").c_str(), 0700), 0);
    write_file(run_dir + "/ZEMORAL.INI", "USERID: wrong\nPASSWORD: wrong\nHOSTNAME: wrong.example\nPERIOD: 0\n");
    write_file(etc + "/agent.ini", "USERID: joe\nPASSWORD: Pw:7q9Zx!k\nHOSTNAME: right.example\nPERIOD: 0\n");
    write_file(run_dir + "/conf/relative.ini", "USERID: ann\nPASSWORD: s3cret\nHOSTNAME: rel.example\nPERIOD: 0\n");

    struct path_case {
        std::string given;
        std::string target;
        std::string credentials;
    };
    const path_case cases[] = {
        {etc + "/agent.ini", "/dyn/dyndns.php?hostname=right.example&myip=1.1.1.1&backmx=NO&wildcard=OFF", "joe:Pw:7q9Zx!k"},
        {"conf/relative.ini", "/dyn/dyndns.php?hostname=rel.example&myip=1.1.1.1&backmx=NO&wildcard=OFF", "ann:s3cret"},
    };
    for (const path_case& c : cases) {
        SCOPED_TRACE("--config " + c.given);
        ::unlink((run_dir + "/ZEMORAL.LOG").c_str());
        std::size_t before = server.requests().size();
        agent_exit r = run_agent(run_dir, 10000, {"--config", c.given});
        e2e::expect_ran(r, 0);
        std::vector<std::string> requests = server.requests();
        ASSERT_EQ(requests.size(), before + 1);
        EXPECT_EQ(requests.back(), expected_request(c.target, "127.0.0.1", c.credentials));
        std::string log = read_file(run_dir + "/ZEMORAL.LOG");
        ASSERT_FALSE(e2e::records(log).empty());
        EXPECT_EQ(e2e::records(log).front(), banner);
        EXPECT_EQ(e2e::records(log).back(), "Normal Program Termination");
        e2e::expect_console_mirrors_log(r.console, log);
    }
    struct stat st;
    EXPECT_NE(::stat((etc + "/ZEMORAL.LOG").c_str(), &st), 0) << "a log beside the file named";
    EXPECT_NE(::stat((run_dir + "/conf/ZEMORAL.LOG").c_str(), &st), 0) << "a log beside the file named";
}

// The settings listing names the file it lists.
TEST_F(ConfigFile, ListingNamesTheFileGiven)
{
    LoopbackServer server({{ok_reply}}, e2e_port);
    ASSERT_TRUE(server.listening()) << "port " << e2e_port << " is taken";
    std::string file = dir_ + "/listed.ini";
    write_file(file, "USERID: joe\nPASSWORD: pw\nHOSTNAME: h.example\nPERIOD: 0\nVERBOSE: 2\n");
    agent_exit r = run_agent(dir_, 10000, {"--config", file});
    e2e::expect_ran(r, 0);
    std::string log = read_file(dir_ + "/ZEMORAL.LOG");
    EXPECT_NE(log.find("Parsed " + file + " Contents:\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("Parsed ZEMORAL.INI Contents:"), std::string::npos) << log;
}

// The lines about a configuration that cannot start name the file given.
TEST_F(ConfigFile, RefusalsNameTheFileGiven)
{
    std::string missing = dir_ + "/nowhere/agent.ini";
    std::string no_user = dir_ + "/no-user.ini";
    std::string bad_check = dir_ + "/bad-check.ini";
    write_file(no_user, "PASSWORD: pw\nHOSTNAME: h\n");
    write_file(bad_check, "USERID: joe\nPASSWORD: pw\nHOSTNAME: h\nDETECT6: interface\nCHECK: 0\n");
    ASSERT_EQ(::mkdir((dir_ + "/a-directory").c_str(), 0700), 0);
    struct refusal_case {
        std::string given;
        std::string line;
    };
    const refusal_case cases[] = {
        {missing, "*** ERROR - \"" + missing + "\" file not found."},
        {dir_ + "/a-directory", "*** ERROR - \"" + dir_ + "/a-directory\" is not a regular file."},
        {no_user, "*** ERROR - No \"userid\" in \"" + no_user + "\" file."},
        {bad_check, "*** ERROR - Bad \"check\" in \"" + bad_check + "\" file: it must be a number of at least 1."},
    };
    for (const refusal_case& c : cases) {
        SCOPED_TRACE("--config " + c.given);
        std::string run_dir = dir_ + "/run" + std::to_string(&c - cases);
        ASSERT_EQ(::mkdir(run_dir.c_str(), 0700), 0);
        agent_exit r = run_agent(run_dir, 10000, {"--config", c.given});
        e2e::expect_ran(r, 8);
        std::string log = read_file(run_dir + "/ZEMORAL.LOG");
        EXPECT_EQ(e2e::records(log), (std::vector<std::string>{banner, c.line}));
        e2e::expect_console_mirrors_log(r.console, log);
    }
}
