// Mistakes said out loud, with the real binary: a misspelt key warned of with
// its line and the key it is likely a slip of, a configuration that exists
// but cannot be read with the reason, and refused credentials after the 401
// repeat.
#include "support/agent_fixture.h"
#include "support/e2e_checks.h"
#include "support/loopback_server.h"
#include "support/programs.h"
#include "support/run_agent.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using e2e::banner;
const char end[] = "Normal Program Termination";
const char ok_reply[] = "HTTP/1.0 200 OK\r\nContent-Length: 4\r\n\r\ngood";
// Six lines; the line a case adds is line 7.
const char base[] = "; the account\nUSERID: joe\nPASSWORD: pw\n\nHOSTNAME: myhost\nPERIOD: 0\n";

std::string target(const std::string& myip)
{
    return "/dyn/dyndns.php?hostname=myhost&myip=" + myip + "&backmx=NO&wildcard=OFF";
}

}  // namespace

class Mistakes : public AgentTest {};

TEST_F(Mistakes, UnknownKeyIsWarnedOfWithItsLineAndTheNearestKey)
{
    LoopbackServer server({{ok_reply}}, e2e_port);
    ASSERT_TRUE(server.listening()) << "port " << e2e_port << " is taken";
    struct key_case {
        std::string added;  // after the six lines of base
        std::vector<std::string> warnings;
        std::string myip = "1.1.1.1";  // what the update carries
        std::vector<std::string> args = {};
    };
    const std::string long_comment = "; " + std::string(300, 'x') + "\n";
    // More lines with an unknown key than are warned of one by one.
    std::string many;
    std::vector<std::string> many_warnings;
    for (int i = 1; i <= 20; i++) {
        std::string key = "K" + std::to_string(100 + i);
        many += key + ": x\n";
        if (i <= 16)
            many_warnings.push_back("Unknown key \"" + key + "\" in \"ZEMORAL.INI\" line " + std::to_string(6 + i) +
                                    " is ignored.");
    }
    many_warnings.push_back("4 more lines of \"ZEMORAL.INI\" with an unknown key are ignored.");
    const key_case cases[] = {
        {"DETEKT4: interface\n",
         {"Unknown key \"DETEKT4\" in \"ZEMORAL.INI\" line 7 is ignored: did you mean DETECT4?"}},
        {"PEROID: 0\n", {"Unknown key \"PEROID\" in \"ZEMORAL.INI\" line 7 is ignored: did you mean PERIOD?"}},
        {"MY IP: 192.0.2.7\n", {"Unknown key \"MY IP\" in \"ZEMORAL.INI\" line 7 is ignored: did you mean MYIP?"}},
        {"Servise: http://127.0.0.1/nic/update\n",
         {"Unknown key \"SERVISE\" in \"ZEMORAL.INI\" line 7 is ignored: did you mean SERVICE?"}},
        {"WILDCRAD: ON\n", {"Unknown key \"WILDCRAD\" in \"ZEMORAL.INI\" line 7 is ignored: did you mean WILDCARD?"}},
        {"FROBNICATE: yes\n", {"Unknown key \"FROBNICATE\" in \"ZEMORAL.INI\" line 7 is ignored."}},
        {"MX2: mail.example.org\n", {"Unknown key \"MX2\" in \"ZEMORAL.INI\" line 7 is ignored: did you mean MX?"}},
        {"HOST: myhost\n", {"Unknown key \"HOST\" in \"ZEMORAL.INI\" line 7 is ignored."}},
        // A key in another case is the key.
        {"myIp: 192.0.2.7\n", {}, "192.0.2.7"},
        // No value, no colon, a section, a comment: nothing to warn of.
        {"DETEKT4:\nDETEKT4 interface\n[agent]\n; DETEKT4: interface\n", {}},
        // A line longer than a piece is still one line.
        {long_comment + "TLDD: example.org\n",
         {"Unknown key \"TLDD\" in \"ZEMORAL.INI\" line 8 is ignored: did you mean TLD?"}},
        {"DETEKT4: a\nFOO: b\nmyip: 192.0.2.7\n",
         {"Unknown key \"DETEKT4\" in \"ZEMORAL.INI\" line 7 is ignored: did you mean DETECT4?",
          "Unknown key \"FOO\" in \"ZEMORAL.INI\" line 8 is ignored."},
         "192.0.2.7"},
        {many, many_warnings},
        {"DETEKT4: interface\n",
         {"Unknown key \"DETEKT4\" in \"site.ini\" line 7 is ignored: did you mean DETECT4?"},
         "1.1.1.1",
         {"--config", "site.ini"}},
    };
    for (const key_case& c : cases) {
        SCOPED_TRACE(c.added);
        std::string d = run_dir(std::to_string(&c - cases), std::string(base) + c.added);
        if (!c.args.empty())
            write_file(d + "/site.ini", std::string(base) + c.added);
        std::size_t before = server.requests().size();
        agent_exit r = run_agent(d, 10000, c.args);
        e2e::expect_ran(r, 0);
        std::string log = read_file(d + "/ZEMORAL.LOG");
        std::vector<std::string> expected = {banner};
        expected.insert(expected.end(), c.warnings.begin(), c.warnings.end());
        expected.push_back(end);
        EXPECT_EQ(e2e::records(log), expected);
        e2e::expect_console_mirrors_log(r.console, log);
        std::vector<std::string> requests = server.requests();
        ASSERT_EQ(requests.size(), before + 1);
        EXPECT_EQ(requests.back(), expected_request(target(c.myip), "127.0.0.1", "joe:pw"));
    }
}

// The warnings come once the file is read: a negative VERBOSE anywhere in it
// silences them as it silences everything after the banner.
TEST_F(Mistakes, NegativeVerboseSilencesTheWarningsWhereverItStands)
{
    LoopbackServer server({{ok_reply}}, e2e_port);
    ASSERT_TRUE(server.listening()) << "port " << e2e_port << " is taken";
    std::string d = run_dir("quiet", std::string(base) + "DETEKT4: interface\nVERBOSE: -1\n");
    agent_exit r = run_agent(d, 10000);
    e2e::expect_ran(r, 0);
    EXPECT_EQ(e2e::records(read_file(d + "/ZEMORAL.LOG")), std::vector<std::string>{banner});
    EXPECT_EQ(server.requests().size(), 1u);
}

// Refused twice: the status line, then what to check.
TEST_F(Mistakes, RefusedCredentialsAfterTheRepeatSayWhatToCheck)
{
    LoopbackServer server({{"HTTP/1.0 401 Unauthorized\r\nContent-Length: 0\r\n\r\n"}}, e2e_port);
    ASSERT_TRUE(server.listening()) << "port " << e2e_port << " is taken";
    struct refusal_case {
        std::vector<std::string> args;
        const char* named;
    };
    const refusal_case cases[] = {{{}, "ZEMORAL.INI"}, {{"--config", "site.ini"}, "site.ini"}};
    for (const refusal_case& c : cases) {
        SCOPED_TRACE(c.named);
        std::string d = run_dir(std::to_string(&c - cases), base);
        write_file(d + "/site.ini", base);
        std::size_t before = server.requests().size();
        agent_exit r = run_agent(d, 10000, c.args);
        e2e::expect_ran(r, 8);
        EXPECT_EQ(server.requests().size(), before + 2) << "one request and its one repeat";
        std::string log = read_file(d + "/ZEMORAL.LOG");
        EXPECT_EQ(e2e::records(log),
                  (std::vector<std::string>{banner, "*** ERROR - Update of \"myhost\" ended with status 401.",
                                            std::string("*** ERROR - The service refused the credentials: check "
                                                        "USERID and PASSWORD in \"") +
                                                c.named + "\".",
                                            end}));
        e2e::expect_console_mirrors_log(r.console, log);
    }
}

// A configuration that is there but cannot be read says why; a missing one
// keeps its line. A loop of links is unreadable for anyone; a file of mode
// 000 only for a user other than root, so that case runs the agent as nobody
// (setpriv) when the tests run as root.
TEST_F(Mistakes, UnreadableConfigurationSaysWhy)
{
    const std::string fix = ". Mend it so that the agent's user can read it.";
    struct unreadable_case {
        const char* name;
        void (*make)(const std::string& ini);
        std::string line;
        bool as_nobody;
    };
    const unreadable_case cases[] = {
        {"a loop of links", [](const std::string& ini) { ASSERT_EQ(::symlink("ZEMORAL.INI", ini.c_str()), 0); },
         "*** ERROR - \"ZEMORAL.INI\" cannot be read: " + std::string(std::strerror(ELOOP)) + fix, false},
        {"mode 000",
         [](const std::string& ini) {
             write_file(ini, base);
             ASSERT_EQ(::chmod(ini.c_str(), 0), 0);
         },
         "*** ERROR - \"ZEMORAL.INI\" cannot be read: " + std::string(std::strerror(EACCES)) + fix, true},
        {"missing", [](const std::string&) {}, "*** ERROR - \"ZEMORAL.INI\" file not found.", false},
    };
    const std::string setpriv = find_program("setpriv");
    for (const unreadable_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string d = dir_ + "/" + std::to_string(&c - cases);
        ASSERT_EQ(::mkdir(d.c_str(), 0777), 0);
        c.make(d + "/ZEMORAL.INI");
        agent_exit r;
        if (c.as_nobody && ::geteuid() == 0) {
            if (setpriv.empty()) {
                if (in_ci())
                    ADD_FAILURE() << "setpriv is missing (util-linux), and CI needs it";
                continue;
            }
            // nobody must reach the directory and write its log there.
            ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
            ASSERT_EQ(::chmod(d.c_str(), 0777), 0);
            pid_t pid = start_binary_process(setpriv.c_str(), d,
                                             {"--reuid=65534", "--regid=65534", "--clear-groups", "--", e2e_binary});
            r = wait_agent_process(pid, d, 10000);
        } else {
            r = run_agent(d, 10000);
        }
        e2e::expect_ran(r, 8);
        std::string log = read_file(d + "/ZEMORAL.LOG");
        EXPECT_EQ(e2e::records(log), (std::vector<std::string>{banner, c.line}));
        e2e::expect_console_mirrors_log(r.console, log);
    }
}
