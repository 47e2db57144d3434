// Start-up of the real binary: each way it refuses to start, with its one
// message and exit code 8, and the configuration listing.
#include "support/agent_fixture.h"
#include "support/e2e_checks.h"
#include "support/loopback_server.h"
#include "support/run_agent.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using e2e::banner;
// Complete settings for a single update: with PERIOD 0 the agent ends after it. VERBOSE is left
// out and the text ends with a line end, so a test can append its own VERBOSE line.
const char good_ini[] = "USERID: joe\nPASSWORD: Pw:7q9Zx!k\nHOSTNAME: myhost\nPERIOD: 0\n";

}  // namespace

class Startup : public AgentTest {};

// The log cannot be opened: one console line with the open's error number,
// nothing else, no log, exit 8.
TEST_F(Startup, UnopenableLogGivesOneConsoleLineAndExit8)
{
    // Each make gets the path where the log belongs and puts something there that cannot be opened
    // as a file. It is a plain function pointer, so the lambdas cannot capture anything.
    struct log_case {
        const char* name;
        void (*make)(const std::string& log_path);
    };
    // On Linux the three fail with different errors: EISDIR, ENOENT and ELOOP. The link targets
    // are relative, so they resolve inside the run directory.
    const log_case cases[] = {
        {"a directory", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); }},
        {"a link into a missing directory",
         [](const std::string& p) { ASSERT_EQ(::symlink("missing/ZEMORAL.LOG", p.c_str()), 0); }},
        {"a link to itself", [](const std::string& p) { ASSERT_EQ(::symlink("ZEMORAL.LOG", p.c_str()), 0); }},
    };
    for (const log_case& c : cases) {
        SCOPED_TRACE(std::string("ZEMORAL.LOG is ") + c.name);
        // The case's index names its directory, "0" for the first. This works only because c is a
        // reference into the array; a copy would have an unrelated address.
        std::string run_dir = dir_ + "/" + std::to_string(&c - cases);
        ASSERT_EQ(::mkdir(run_dir.c_str(), 0700), 0);
        std::string log_path = run_dir + "/ZEMORAL.LOG";
        c.make(log_path);
        // The configuration is a good one, so that the log alone can be the reason for the
        // refusal.
        write_file(run_dir + "/ZEMORAL.INI", good_ini);
        // The error number is whatever this system's open gives for that path.
        errno = 0;
        std::FILE* probe = std::fopen(log_path.c_str(), "a");
        // Copied at once, since later library calls may change errno.
        int open_errno = errno;
        ASSERT_EQ(probe, nullptr) << "the test could open the log itself";
        ASSERT_NE(open_errno, 0);

        agent_exit r = run_agent(run_dir, 10000);
        e2e::expect_ran(r, 8);
        // The whole console text is compared, so a banner or a second message would fail too. For
        // the directory, Linux gives 21 (EISDIR), hence "*** ERROR 21 opening ZEMORAL.LOG."
        EXPECT_EQ(r.console, "*** ERROR " + std::to_string(open_errno) + " opening ZEMORAL.LOG.\n");
        struct stat st;
        EXPECT_NE(::stat((run_dir + "/missing").c_str(), &st), 0) << "the agent created a directory";
    }
}

// Each configuration that stops start-up: the banner, then the one reason
// (or nothing, with a negative VERBOSE), in the log and on the console.
TEST_F(Startup, RefusedConfigurationLogsItsReasonAndExits8)
{
    const char* const userid = "*** ERROR - No \"userid\" in \"ZEMORAL.INI\" file.";
    const char* const password = "*** ERROR - No \"password\" in \"ZEMORAL.INI\" file.";
    const char* const hostname = "*** ERROR - No \"hostname\" in \"ZEMORAL.INI\" file.";
    const char* const not_found = "*** ERROR - \"ZEMORAL.INI\" file not found.";
    const char* const not_regular = "*** ERROR - \"ZEMORAL.INI\" is not a regular file.";
    // The kind decides what is put at the path of ZEMORAL.INI. The ini text is used for FILE_
    // only, and NONE creates nothing, so it has no branch below.
    enum ini_kind { FILE_, NONE, DIRECTORY, DANGLING_LINK, FIFO, DEVICE_LINK };
    struct config_case {
        const char* name;
        ini_kind kind;
        const char* ini;
        std::vector<std::string> log;  // without timestamps
    };
    // The cases also pin the order of the checks: user id, then password, then host name. "A user
    // id only" does give a host name, yet the missing password is what gets reported. With VERBOSE
    // 2 the listing comes before the refusal.
    const std::vector<config_case> cases = {
        {"no file", NONE, "", {banner, not_found}},
        {"a directory", DIRECTORY, "", {banner, not_regular}},
        // Fault: the open blocked for good.
        {"a FIFO without a writer", FIFO, "", {banner, not_regular}},
        // Fault: read for ever at full speed.
        {"a link to /dev/zero", DEVICE_LINK, "", {banner, not_regular}},
        {"a link to nothing", DANGLING_LINK, "", {banner, not_found}},
        {"an empty file", FILE_, "", {banner, userid}},
        {"comments and a section only", FILE_, "; settings\n[agent]\n\n", {banner, userid}},
        {"a user id only", FILE_, "USERID: joe\nHOSTNAME: h\n", {banner, password}},
        {"no host name", FILE_, "USERID: joe\nPASSWORD: pw\n", {banner, hostname}},
        {"an empty host name", FILE_, "USERID: joe\nPASSWORD: pw\nHOSTNAME:   ; none\n", {banner, hostname}},
        {"a negative VERBOSE", FILE_, "USERID: joe\nVERBOSE: -1\n", {banner}},
        {"VERBOSE 2 without host name",
         FILE_,
         "userid: joe\npassword: Pw:7q9Zx!k\nverbose: 2\nperiod: 0\n",
         {banner, "Parsed ZEMORAL.INI Contents:", "   Userid: joe", "   Password: ********", "   Hostname: ",
          "   Tld: ", "   Myip: 1.1.1.1", "   Mx: ", "   Backmx: NO", "   Wildcard: OFF", "   Period: 0 hours",
          "   Verbose: 2", hostname}},
        {"a check URL that carries the password",
         FILE_,
         "USERID: joe\nPASSWORD: Pw:7q9Zx!k\nHOSTNAME: h\nDETECT4: http://joe:Pw:7q9Zx!k@check.example/\n",
         {banner, "*** ERROR - Bad \"detect4\" in \"ZEMORAL.INI\" file: it holds user info."}},
        {"CHECK below one minute",
         FILE_,
         "USERID: joe\nPASSWORD: pw\nHOSTNAME: h\nDETECT6: interface\nCHECK: 0\n",
         {banner, "*** ERROR - Bad \"check\" in \"ZEMORAL.INI\" file: it must be a number of at least 1."}},
    };
    for (const config_case& c : cases) {
        SCOPED_TRACE(std::string("ZEMORAL.INI: ") + c.name);
        std::string run_dir = dir_ + "/" + std::to_string(&c - cases.data());
        ASSERT_EQ(::mkdir(run_dir.c_str(), 0700), 0);
        std::string ini = run_dir + "/ZEMORAL.INI";
        if (c.kind == FILE_) {
            write_file(ini, c.ini);
        } else if (c.kind == DIRECTORY) {
            ASSERT_EQ(::mkdir(ini.c_str(), 0700), 0);
        } else if (c.kind == DANGLING_LINK) {
            ASSERT_EQ(::symlink("nowhere/ZEMORAL.INI", ini.c_str()), 0);
        } else if (c.kind == FIFO) {
            // The test never opens the writing end, so a blocking open for reading would wait
            // until the run's time limit.
            ASSERT_EQ(::mkfifo(ini.c_str(), 0600), 0);
        } else if (c.kind == DEVICE_LINK) {
            ASSERT_EQ(::symlink("/dev/zero", ini.c_str()), 0);
        }

        // No server is started here: each of these runs has to end before any update is tried.
        agent_exit r = run_agent(run_dir, 10000);
        e2e::expect_ran(r, 8);
        std::string log = read_file(run_dir + "/ZEMORAL.LOG");
        // Compares the complete list, so an extra record after the reason fails as well as a
        // missing one.
        EXPECT_EQ(strip_timestamps(log), c.log);
        e2e::expect_console_mirrors_log(r.console, log);
        // Matters for the two cases that configure this password, in the listing and in the check
        // URL; the others do not contain it.
        e2e::expect_secret_absent(log, r.console, "Pw:7q9Zx!k");
    }
}

// A negative VERBOSE silences everything after the banner, the end of a
// successful run included.
TEST_F(Startup, NegativeVerboseRunShowsOnlyTheBanner)
{
    LoopbackServer server({{"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok"}}, e2e_port);
    ASSERT_TRUE(server.listening()) << "port " << e2e_port << " is taken";
    write_file(dir_ + "/ZEMORAL.INI", std::string(good_ini) + "VERBOSE: -3\n");
    agent_exit r = run_agent(dir_, 10000);
    e2e::expect_ran(r, 0);
    // With the log silenced, only the server can tell that the update took place.
    EXPECT_EQ(server.requests().size(), 1u) << "the update should still be made";
    std::string log = log_text();
    EXPECT_EQ(strip_timestamps(log), std::vector<std::string>{banner});
    e2e::expect_console_mirrors_log(r.console, log);
}

// VERBOSE 2: the listing follows the banner, straight into the log, with the
// password masked; no trace of the password or the credentials anywhere.
TEST_F(Startup, Verbose2ListingMasksThePassword)
{
    LoopbackServer server({{"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok"}}, e2e_port);
    ASSERT_TRUE(server.listening()) << "port " << e2e_port << " is taken";
    write_file(dir_ + "/ZEMORAL.INI",
               "USERID: joe\nPASSWORD: Pw:7q9Zx!k\nHOSTNAME: myhost\nTLD: example.org\nMX: mail server\n"
               "BACKMX: YES\nWILDCARD: ON\nPERIOD: 0\nVERBOSE: 2\n");
    agent_exit r = run_agent(dir_, 10000);
    e2e::expect_ran(r, 0);
    std::string log = log_text();
    std::vector<std::string> lines = strip_timestamps(log);
    // The ten-character password is shown as eight asterisks, so the mask does not give away its
    // length.
    const std::vector<std::string> listing = {
        banner,          "Parsed ZEMORAL.INI Contents:", "   Userid: joe",      "   Password: ********",
        "   Hostname: myhost", "   Tld: example.org",    "   Myip: 1.1.1.1",    "   Mx: mail server",
        "   Backmx: YES",     "   Wildcard: ON",          "   Period: 0 hours",  "   Verbose: 2"};
    // Must come before the comparison: with fewer than twelve records the end iterator below would
    // lie past the vector's end.
    ASSERT_GE(lines.size(), listing.size());
    // Only the start is compared, as the records of the update follow the listing.
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(listing.size())),
              listing);
    // Starts at 1 because the banner, at index 0, does belong on the console.
    for (std::size_t i = 1; i < listing.size(); i++) {
        EXPECT_EQ(r.console.find(listing[i]), std::string::npos)
            << "the listing reached the console: " << listing[i];
    }
    // Guards the next line: back() on an empty vector is undefined.
    ASSERT_FALSE(e2e::records(log).empty());
    EXPECT_EQ(e2e::records(log).back(), "Normal Program Termination");
    e2e::expect_console_mirrors_log(r.console, log);
    e2e::expect_secret_absent(log, r.console, "Pw:7q9Zx!k");
    // User id and password also travel together in encoded form, which a search for the plain
    // password would miss.
    e2e::expect_secret_absent(log, r.console, e2e::basic_credentials("joe:Pw:7q9Zx!k"));
}
