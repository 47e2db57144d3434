// Damaged ZEMORAL.INI files: NUL bytes, bytes from 0x80 up, lines of 100,000
// characters, no final line feed, CR LF and lone CR line ends, a directory in
// its place, and a signal while the file is read. Each gives what the line
// grammar gives, fast, in-process and (ConfigFaultsBinary) through the binary.
#include "log_shape.h"
#include "state/state.h"
#include "config/config.h"
#include "diag/diag.h"
#include "support/agent_fixture.h"
#include "support/loopback_server.h"
#include "support/run_agent.h"

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const char not_regular[] = "*** ERROR - \"ZEMORAL.INI\" is not a regular file.";
const char no_password[] = "*** ERROR - No \"password\" in \"ZEMORAL.INI\" file.";

using lines = std::vector<std::string>;

// A literal with the NUL bytes inside it.
template <std::size_t N>
std::string bytes(const char (&s)[N])
{
    return std::string(s, N - 1);
}

// 100,000 characters in one line; from offset 255 * 300 on, the read that
// begins there holds a setting of its own.
std::string long_line_with_setting_at_piece()
{
    std::string line(255 * 300, 'a');
    line += "HOSTNAME: piece;";
    line.resize(100000, 'b');
    return line + "\n";
}

struct config_case {
    const char* name;
    std::string ini;
    int result;
    std::string userid;
    std::string password;
    std::string hostname;
    std::string backmx;
    lines log;  // without timestamps
};

const config_case cases[] = {
    {"NUL bytes end the line where they stand",
     bytes("USERID: jo\0hn\nPASSWORD: \0pw\nPASS\0WORD: x\nHOSTNAME: h\0\0\0tail\n\0\nPASSWORD: pw2\n"), 1, "jo",
     "pw2", "h", "NO", {}},
    {"bytes from 0x80 up separate words",
     "US\x80" "ERID: wrong\nUSERID: j\xC3\xA9o\n\xFFHOSTNAME\xFF:\xFFh\xFF\nPASSWORD: \x80\x81pw\xFE\nBACKMX: \x80Y\x80" "E\x80S\n",
     1, "j o", "pw", "h", "Y E S",
     {"Unknown key \"US ERID\" in \"ZEMORAL.INI\" line 1 is ignored: did you mean USERID?"}},
    {"a line of 100,000 characters is read 255 at a time",
     "USERID: " + std::string(99992, 'x') + "\nPASSWORD: pw\nHOSTNAME: h\n", 1, std::string(127, 'x'), "pw", "h",
     "NO", {}},
    {"a piece of a long line is a line of its own",
     "USERID: joe\nPASSWORD: pw\n" + long_line_with_setting_at_piece(), 1, "joe", "pw", "piece", "NO", {}},
    {"a long line of words without a colon is ignored",
     "USERID: joe\nPASSWORD: pw\nHOSTNAME: h\n" + [] {
         std::string s;
         while (s.size() < 100000)
             s += "word \t ";
         return s + "\n";
     }(),
     1, "joe", "pw", "h", "NO", {}},
    {"no line feed after the last line", "USERID: joe\nPASSWORD: pw\nHOSTNAME: last", 1, "joe", "pw", "last", "NO", {}},
    {"CR LF line ends", "USERID: joe\r\n\r\nPASSWORD: pw\r\nHOSTNAME: h\r\nBACKMX: YES\r\n", 1, "joe", "pw", "h", "YES",
     {}},
    // A lone CR is a separator, not a line end: the rest stays in the value.
    {"lone CR line ends", "USERID: joe\rPASSWORD: pw\rHOSTNAME: h\r", 0, "joe PASSWORD: pw HOSTNAME: h", "", "", "NO",
     {no_password}},
};

class ConfigFaults : public AgentTest {
protected:
    void SetUp() override
    {
        AgentTest::SetUp();
        open_test_log();
    }
    int run()
    {
        StdoutCapture quiet;
        return read_config();
    }
};

}  // namespace

TEST_F(ConfigFaults, DamagedFilesGiveWhatTheGrammarGives)
{
    for (const config_case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_agent_state();
        close_log();
        write_file("ZEMORAL.LOG", "");
        open_test_log();
        write_file("ZEMORAL.INI", c.ini);
        auto t0 = std::chrono::steady_clock::now();
        int result = run();
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(agent.userid, c.userid);
        EXPECT_EQ(agent.password, c.password);
        EXPECT_EQ(agent.hostname, c.hostname);
        EXPECT_EQ(agent.backmx, c.backmx);
        EXPECT_EQ(strip_timestamps(log_text()), c.log);
        EXPECT_LT(seconds, 2.0) << "reading took " << seconds << " s";
    }
}

TEST_F(ConfigFaults, DirectoryInPlaceOfFileIsNotARegularFile)
{
    ASSERT_EQ(::mkdir((dir_ + "/ZEMORAL.INI").c_str(), 0700), 0);
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(strip_timestamps(log_text()), lines{not_regular});
}

// ---- a signal while the file is read --------------------------------------------

// A signal clears running while read_config is inside the file (a terabyte
// of NUL bytes before the settings). The reading stops there; the settings
// that the file holds further on were never read, so no "No ..." message may
// claim them missing: the interrupt handler reports the end.
TEST_F(ConfigFaults, SignalWhileReadingLeavesNoFalseMissingSettingMessage)
{
    ASSERT_TRUE(make_endless_config("ZEMORAL.INI"));
    {
        int fd = ::open("ZEMORAL.INI", O_WRONLY | O_APPEND | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const std::string settings = "\nUSERID: joe\nPASSWORD: pw\nHOSTNAME: h\n";
        ASSERT_EQ(::write(fd, settings.data(), settings.size()), static_cast<ssize_t>(settings.size()));
        ::close(fd);
    }
    std::thread signaller([] {
        if (wait_until_open(::getpid(), "ZEMORAL.INI", 10000))
            agent.running.store(0);  // what the interrupt handler does
    });
    int result = run();
    signaller.join();
    EXPECT_EQ(result, 0) << "a start-up cut short by a signal cannot go on";
    EXPECT_EQ(strip_timestamps(log_text()), lines{}) << "nothing of the file is missing: it was not read to its end";
}

// ---- through the binary --------------------------------------------------------

namespace {

class ConfigFaultsBinary : public AgentTest {};

}  // namespace

// One file with every kind of damage at once still gives one update with the
// settings the grammar gives.
TEST_F(ConfigFaultsBinary, DamagedFileStillGivesItsSettings)
{
    LoopbackServer server({{"HTTP/1.0 200 OK\r\nContent-Length: 4\r\n\r\ngood"}}, e2e_port);
    ASSERT_TRUE(server.listening()) << "port " << e2e_port << " is taken";
    std::string ini = bytes("USERID: jo\0junk\r\n") + "PASSWORD: p\xE9w\r\n" + long_line_with_setting_at_piece() +
                      "TLD: example\x80net\r\nPERIOD: 0\r\nVERBOSE: 2";
    write_file(dir_ + "/ZEMORAL.INI", ini);
    agent_exit r = run_agent(dir_, 10000);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.errors, "");
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0],
              expected_request("/dyn/dyndns.php?hostname=piece&tld=example net&myip=1.1.1.1&backmx=NO&wildcard=OFF",
                               "127.0.0.1", "jo:p w"));
    std::string log = log_text();
    EXPECT_EQ(log_shape::fault(log), "");
    EXPECT_NE(log.find("   Password: ********\n"), std::string::npos);
}

TEST_F(ConfigFaultsBinary, DirectoryInPlaceOfFileIsNotARegularFileAndEndsWithExit8)
{
    ASSERT_EQ(::mkdir((dir_ + "/ZEMORAL.INI").c_str(), 0700), 0);
    agent_exit r = run_agent(dir_, 10000);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.code, 8);
    EXPECT_EQ(r.errors, "");
    EXPECT_EQ(strip_timestamps(log_text()), (lines{"Tavelmore 12 Zemoral Agent, version 1.1", not_regular}));
}
