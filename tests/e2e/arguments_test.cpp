// The command line of the real binary: --version and --help answer, any other
// argument is refused, and none of them opens, reads, writes or sends anything.
#include "support/agent_fixture.h"
#include "support/loopback_server.h"
#include "support/run_agent.h"

#include <dirent.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

const char usage[] = "usage: zemoral [--help | --version | [--dry-run] [--config FILE]]\n";
const char ini[] = "USERID: joe\nPASSWORD: Pw:7q9Zx!k\nHOSTNAME: myhost\nPERIOD: 0\nVERBOSE: 2\n";

std::set<std::string> entries(const std::string& dir)
{
    std::set<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                names.insert(e->d_name);
        ::closedir(d);
    }
    return names;
}

}  // namespace

class Arguments : public AgentTest {};

TEST_F(Arguments, AnswerOrRefuseWithoutTouchingAnything)
{
    struct argument_case {
        std::vector<std::string> args;
        int code;
        std::vector<std::string> stdout_has;  // empty: nothing on standard output
        std::string errors;
    };
    const std::string version = "Tavelmore 12 Zemoral Agent, version 1.1\n";
    const argument_case cases[] = {
        {{"--version"}, 0, {version + "Update service: 127.0.0.1, path /dyn/dyndns.php, port " + std::to_string(e2e_port) + ", plain HTTP\n"}, ""},
        {{"--help"}, 0, {version, "ZEMORAL.INI", "ZEMORAL.LOG", "Exit codes: 0", "8", "zemoral(8)", "DETECT4", "DETECT6", "CHECK", "REFRESH", "--config FILE", "SERVICE", "--dry-run"}, ""},
        {{"-h"}, 8, {}, usage},
        {{"--verbose"}, 8, {}, usage},
        {{"--version", "--help"}, 8, {}, usage},
        {{""}, 8, {}, usage},
        {{"ZEMORAL.INI"}, 8, {}, usage},
        {{"--config"}, 8, {}, usage},
        {{"--config", ""}, 8, {}, usage},
        {{"--config", "ZEMORAL.INI", "--help"}, 8, {}, usage},
        {{"--help", "--config", "ZEMORAL.INI"}, 8, {}, usage},
        {{"--dry-run", "--dry-run"}, 8, {}, usage},
        {{"--dry-run", "--help"}, 8, {}, usage},
        {{"--dry-run", "--config"}, 8, {}, usage},
        {{"--config", "ZEMORAL.INI", "--config", "ZEMORAL.INI"}, 8, {}, usage},
    };
    // In each directory kind an agent that did start would leave a trace: a
    // new ZEMORAL.LOG, an open that blocks on a pipe, or a request.
    enum dir_kind { EMPTY, PIPES, CONFIGURED };
    LoopbackServer server({{"HTTP/1.0 200 OK\r\nContent-Length: 4\r\n\r\ngood"}}, e2e_port);
    ASSERT_TRUE(server.listening()) << "port " << e2e_port << " is taken";
    for (const argument_case& c : cases) {
        for (dir_kind kind : {EMPTY, PIPES, CONFIGURED}) {
            std::string shown;
            for (const std::string& a : c.args)
                shown += " [" + a + "]";
            SCOPED_TRACE("arguments" + shown + " in directory kind " + std::to_string(kind));
            std::string run_dir = dir_ + "/" + std::to_string(&c - cases) + "-" + std::to_string(kind);
            ASSERT_EQ(::mkdir(run_dir.c_str(), 0700), 0);
            std::set<std::string> before = {"console.txt", "stderr.txt"};
            if (kind == PIPES) {
                ASSERT_EQ(::mkfifo((run_dir + "/ZEMORAL.INI").c_str(), 0600), 0);
                ASSERT_EQ(::mkfifo((run_dir + "/ZEMORAL.LOG").c_str(), 0600), 0);
                before.insert({"ZEMORAL.INI", "ZEMORAL.LOG"});
            } else if (kind == CONFIGURED) {
                write_file(run_dir + "/ZEMORAL.INI", ini);
                before.insert("ZEMORAL.INI");
            }

            agent_exit r = run_agent(run_dir, 5000, c.args);
            EXPECT_FALSE(r.timed_out) << "it opened a file it should not have touched";
            EXPECT_EQ(r.code, c.code);
            EXPECT_EQ(r.errors, c.errors);
            if (c.stdout_has.empty()) {
                EXPECT_EQ(r.console, "");
            }
            for (const std::string& text : c.stdout_has)
                EXPECT_NE(r.console.find(text), std::string::npos) << text << " not in:\n" << r.console;
            EXPECT_EQ(r.console.find("Pw:7q9Zx!k"), std::string::npos);
            EXPECT_EQ(entries(run_dir), before) << "a file was created or removed";
            if (kind == CONFIGURED) {
                EXPECT_EQ(read_file(run_dir + "/ZEMORAL.INI"), ini);
            }
        }
    }
    EXPECT_TRUE(server.requests().empty()) << "an update was sent";
}
