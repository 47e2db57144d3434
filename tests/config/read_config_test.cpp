// Reading ZEMORAL.INI into the agent state, against real files; and the
// number readers that PERIOD, VERBOSE and chunk sizes go through.
#include "state/state.h"
#include "config/config.h"
#include "diag/diag.h"
#include "support/agent_fixture.h"

#include <climits>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Expected records without their timestamps; the tests strip those from log and console before
// comparing.
const char not_found[] = "*** ERROR - \"ZEMORAL.INI\" file not found.";
const char not_regular[] = "*** ERROR - \"ZEMORAL.INI\" is not a regular file.";
const char no_userid[] = "*** ERROR - No \"userid\" in \"ZEMORAL.INI\" file.";
const char no_password[] = "*** ERROR - No \"password\" in \"ZEMORAL.INI\" file.";
const char no_hostname[] = "*** ERROR - No \"hostname\" in \"ZEMORAL.INI\" file.";

// The three required settings and nothing else. It ends in a line end, so a test can append
// further lines to it directly.
const std::string minimal = "USERID: joe\nPASSWORD: pw\nHOSTNAME: h\n";

// Gives each test an open log and a way to write ZEMORAL.INI, run read_config and look at result,
// log and console apart. Tests that loop over rows reset the agent state, and mostly the log too,
// by hand, since SetUp runs once per test and not once per row.
class ReadConfig : public AgentTest {
protected:
    // The base class sets up first, then the log is opened, so a test that wants no log has to
    // undo this itself.
    void SetUp() override
    {
        AgentTest::SetUp();
        open_test_log();
    }

    // read_config is given no path, so the file has to lie in the test's directory under exactly
    // this name.
    void write_ini(const std::string& content) { write_file(dir_ + "/ZEMORAL.INI", content); }

    // Runs read_config with the console captured.
    int run()
    {
        int r;
        {
            // The inner block ends the capture's life before run returns; r stands outside it so
            // that the result outlives the block.
            StdoutCapture capture;
            r = read_config();
            console_ = capture.text();
        }
        return r;
    }

    // The log's records without their timestamps, and the listing lines.
    std::vector<std::string> log_lines() { return strip_timestamps(log_text()); }

    // Console text of the latest run() alone: each call replaces it.
    std::string console_;
};

using lines = std::vector<std::string>;

}  // namespace

// No file is written here. The one message must reach the log and the console alike.
TEST_F(ReadConfig, MissingFileIsReportedAndFails)
{
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(log_lines(), lines{not_found});
    EXPECT_EQ(strip_timestamps(console_), lines{not_found});
}

// Fault: a FIFO without a writer blocked the open for good, a link to
// /dev/zero was read for ever, and a directory was reported as missing. Only
// a regular file (links followed) is read; anything else is named for what
// it is, at once.
TEST_F(ReadConfig, ConfigurationThatIsNotARegularFileIsRefusedAtOnce)
{
    const std::string ini = dir_ + "/ZEMORAL.INI";
    // make puts one kind of file at the given path and tells whether it worked. It is a plain
    // function pointer, so the lambdas in the table must not capture anything.
    struct kind_case {
        const char* name;
        bool (*make)(const std::string& path);
    };
    const kind_case cases[] = {
        {"a directory", [](const std::string& p) { return ::mkdir(p.c_str(), 0755) == 0; }},
        {"a FIFO without a writer", [](const std::string& p) { return ::mkfifo(p.c_str(), 0600) == 0; }},
        {"a link to /dev/zero", [](const std::string& p) { return ::symlink("/dev/zero", p.c_str()) == 0; }},
        {"a link to a link to /dev/null",
         [](const std::string& p) {
             // Two steps to a device: ZEMORAL.INI leads to ZEMORAL.INI.null, and that to
             // /dev/null. The second link's target is relative and is looked up in the link's own
             // directory.
             return ::symlink("/dev/null", (p + ".null").c_str()) == 0 && ::symlink("ZEMORAL.INI.null", p.c_str()) == 0;
         }},
    };
    for (const kind_case& c : cases) {
        SCOPED_TRACE(c.name);
        // The last row's file has to go first, since mkdir, mkfifo and symlink fail on a name that
        // exists. rm -rf copes with a directory as well as a FIFO, and removes a link without
        // touching its target.
        ASSERT_EQ(std::system(("rm -rf '" + ini + "' '" + ini + ".null'").c_str()), 0);
        ASSERT_TRUE(c.make(ini));
        ::unlink("ZEMORAL.LOG");
        // A new log for each row: otherwise the record of the row before would still be there and
        // the comparison with a single line would fail.
        close_log();
        open_test_log();
        // A reader that opened the FIFO and waited for a writer would hang here rather than fail.
        EXPECT_EQ(run(), 0);
        EXPECT_EQ(log_lines(), lines{not_regular});
        EXPECT_EQ(strip_timestamps(console_), lines{not_regular});
    }
}

TEST_F(ReadConfig, LinkToARegularFileIsRead)
{
    write_file(dir_ + "/real.ini", minimal);
    // The target is relative, so it names the real.ini beside the link.
    ASSERT_EQ(::symlink("real.ini", (dir_ + "/ZEMORAL.INI").c_str()), 0);
    EXPECT_EQ(run(), 1);
    EXPECT_STREQ(agent.userid, "joe");
    EXPECT_EQ(log_lines(), lines{});
}

// The required keys are checked in the order userid, password, hostname, and the check stops at
// the first one missing: with nothing but HOSTNAME set, the password is missing too but goes
// unmentioned. An empty value counts as missing.
TEST_F(ReadConfig, MissingSettingIsNamedFirstMissingOnly)
{
    // Rows that leave out warning get nullptr and expect the error alone. "HOSTNAME = h" is such a
    // row: without a colon the whole line becomes the key and there is no value, and no warning is
    // expected for it.
    struct missing_case {
        const char* name;
        std::string ini;
        const char* message;
        const char* warning = nullptr;  // before it
    } cases[] = {
        {"empty file", "", no_userid},
        {"comments only", "; a comment\n;USERID: joe\n\n   ; indented comment\n[Section]\n", no_userid},
        {"nothing but the host name", "HOSTNAME: h\n", no_userid},
        {"no password", "USERID: joe\nHOSTNAME: h\n", no_password},
        {"empty password", "USERID: joe\nPASSWORD:\nHOSTNAME: h\n", no_password},
        {"password only in a comment", "USERID: joe\n; PASSWORD: pw\nHOSTNAME: h\n", no_password},
        {"no host name", "USERID: joe\nPASSWORD: pw\n", no_hostname},
        {"host name key misspelt", "USERID: joe\nPASSWORD: pw\nHOST NAME: h\n", no_hostname,
         "Unknown key \"HOST NAME\" in \"ZEMORAL.INI\" line 3 is ignored: did you mean HOSTNAME?"},
        {"host name with equals sign", "USERID: joe\nPASSWORD: pw\nHOSTNAME = h\n", no_hostname},
    };
    for (const missing_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Settings and records of the row before must not reach this one: a userid left over could
        // hide that the file has none.
        reset_agent_state();
        ::unlink("ZEMORAL.LOG");
        open_test_log();
        write_ini(c.ini);
        EXPECT_EQ(run(), 0);
        // The warning belongs to a line and is logged while the file is read; the missing key can
        // be known only after the last line, so its message comes second.
        EXPECT_EQ(log_lines(), (c.warning != nullptr ? lines{c.warning, c.message} : lines{c.message}));
    }
}

// A second run in the same process must begin as the first did. The file sets just the three
// required keys, so the other fields checked after the run can have their values only from
// read_config's own starting values.
TEST_F(ReadConfig, StartingValuesReplaceWhateverWasThere)
{
    // Dirty every field that read_config owns, as an earlier run might have.
    std::strcpy(agent.hostname, "old");
    std::strcpy(agent.tld, "old");
    std::strcpy(agent.myip, "9.9.9.9");
    std::strcpy(agent.mx, "old");
    std::strcpy(agent.backmx, "YES");
    std::strcpy(agent.wildcard, "ON");
    agent.period_hours = 99;
    agent.verbose.store(1);
    agent.running.store(0);
    agent.sock.store(42);
    agent.countdown.store(17);
    agent.rx_buf[0] = 'x';
    // The last byte is dirtied along with the first, so clearing a part of the buffer is not
    // enough.
    agent.rx_buf[RX_BUF_SIZE - 1] = 'y';
    agent.rx_len = 12;
    agent.rx_pos = 3;
    agent.monitor_tid = 5;
    write_ini(minimal);

    ASSERT_EQ(run(), 1);
    EXPECT_STREQ(agent.userid, "joe");
    EXPECT_STREQ(agent.password, "pw");
    EXPECT_STREQ(agent.hostname, "h");
    EXPECT_STREQ(agent.tld, "");
    EXPECT_STREQ(agent.myip, "1.1.1.1");
    EXPECT_STREQ(agent.mx, "");
    EXPECT_STREQ(agent.backmx, "NO");
    EXPECT_STREQ(agent.wildcard, "OFF");
    EXPECT_EQ(agent.period_hours, 6);
    EXPECT_EQ(agent.verbose.load(), 0);
    EXPECT_EQ(agent.running.load(), 1);
    // -1 and not 0, because 0 is a valid descriptor.
    EXPECT_EQ(agent.sock.load(), -1);
    EXPECT_EQ(agent.countdown.load(), 0u);
    EXPECT_EQ(agent.rx_buf[0], 0);
    EXPECT_EQ(agent.rx_buf[RX_BUF_SIZE - 1], 0);
    EXPECT_EQ(agent.rx_len, 0);
    EXPECT_EQ(agent.rx_pos, 0);
    EXPECT_EQ(agent.monitor_tid, -1);
    // Old text must not linger behind the new terminator.
    EXPECT_EQ(std::string(agent.myip, sizeof agent.myip), std::string("1.1.1.1") + std::string(249, '\0'));
    // All 8 bytes are compared: "NO" and six NULs. The length is given because a string built from
    // the literal alone would end at its first NUL. In the line above, 7 characters and 249 NULs
    // make up the 256 bytes of myip.
    EXPECT_EQ(std::string(agent.backmx, sizeof agent.backmx), std::string("NO\0\0\0\0\0\0", 8));
    EXPECT_EQ(log_text(), "") << "a complete configuration logs nothing";
    EXPECT_EQ(console_, "");
}

// The starting values do not depend on the file being there: the run fails with 0, yet the old
// settings are gone and running is 1 again.
TEST_F(ReadConfig, StartingValuesAreSetEvenWithoutFile)
{
    agent.period_hours = 99;
    std::strcpy(agent.myip, "9.9.9.9");
    agent.running.store(0);
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(agent.period_hours, 6);
    EXPECT_STREQ(agent.myip, "1.1.1.1");
    EXPECT_EQ(agent.running.load(), 1);
}

// Follows each value from the line to its field. The password ends at its semicolon, so "Se Cr;et"
// is stored as "Se Cr"; the flags keep the case they were written in; PERIOD takes the number and
// drops the word after it.
TEST_F(ReadConfig, EveryKeyIsStored)
{
    write_ini(
        "  \t userid \t : joe\n"
        "Password: Se Cr;et\n"
        "HOSTNAME: my.host.example\n"
        "tld: org\n"
        "MyIp: 10.0.0.1\n"
        "MX: mail\t  server\n"
        "BackMX: yes\n"
        "WILDCARD : on ; turn it on\n"
        "PERIOD: 12 hours\n"
        "VERBOSE: 1\n");
    ASSERT_EQ(run(), 1);
    EXPECT_STREQ(agent.userid, "joe");
    EXPECT_STREQ(agent.password, "Se Cr");
    EXPECT_STREQ(agent.hostname, "my.host.example");
    EXPECT_STREQ(agent.tld, "org");
    EXPECT_STREQ(agent.myip, "10.0.0.1");
    EXPECT_STREQ(agent.mx, "mail server");
    EXPECT_STREQ(agent.backmx, "yes");
    EXPECT_STREQ(agent.wildcard, "on");
    EXPECT_EQ(agent.period_hours, 12);
    EXPECT_EQ(agent.verbose.load(), 1);
}

TEST_F(ReadConfig, LaterLineWinsAndEmptyOrUnknownLinesChangeNothing)
{
    write_ini(minimal +
              "HOSTNAME: first\n"
              "HOSTNAME: second\n"
              "HOSTNAME:\n"          // empty: ignored, second stays
              "HOSTNAME: \t \r\n"   // blanks only: ignored
              "MYIP: 2.2.2.2\n"
              "MY IP: 3.3.3.3\n"     // unknown key
              "MYIP = 4.4.4.4\n"     // no colon
              "MYIP ; : 5.5.5.5\n"   // colon inside the comment
              "PERIOD: 3\n"
              "PERIOD:\n"
              "PERIOD: ; 8\n");
    ASSERT_EQ(run(), 1);
    EXPECT_STREQ(agent.hostname, "second");
    EXPECT_STREQ(agent.myip, "2.2.2.2");
    EXPECT_EQ(agent.period_hours, 3);
}

// The flag fields are 8 bytes, so 7 characters and the NUL. The parser passes "YES PLEASE" on
// whole; the cut to "YES PLE" happens when the value is stored.
TEST_F(ReadConfig, FlagValuesAreCutToSeven)
{
    write_ini(minimal + "BACKMX: YES PLEASE\nWILDCARD: ABCDEFGHIJKLMNOP\n");
    ASSERT_EQ(run(), 1);
    EXPECT_STREQ(agent.backmx, "YES PLE");
    EXPECT_STREQ(agent.wildcard, "ABCDEFG");
}

TEST_F(ReadConfig, TextFieldsHoldTheLongestValueWhole)
{
    // 126 letters and the blank before "next" fill the 127 places, so MX keeps its trailing blank.
    // The 127 letters of TLD show that the fields are as long as the longest value the parser
    // yields.
    const std::string v126(126, 'm');
    write_ini(minimal + "MX: " + v126 + " next\nTLD: " + std::string(127, 't') + "\n");
    ASSERT_EQ(run(), 1);
    EXPECT_EQ(std::string(agent.mx), v126 + " ");
    EXPECT_EQ(std::string(agent.tld), std::string(127, 't'));
}

TEST_F(ReadConfig, LongLineIsReadInPiecesOf255)
{
    // 255 characters, then 45 that only parse as a setting when the read
    // breaks the line exactly after the 255th.
    std::string first = "USERID: " + std::string(247, 'u');
    // "HOSTNAME:" has 9 characters and 36 follow, 45 in all; "USERID: " has 8 and 247 follow, 255
    // in all. Read as one line, everything after the first colon would belong to USERID and the
    // host name would be missing.
    std::string second = "HOSTNAME:" + std::string(36, 'h');
    ASSERT_EQ(first.size(), 255u);
    ASSERT_EQ(second.size(), 45u);
    write_ini(first + second + "\nPASSWORD: pw\n");
    ASSERT_EQ(run(), 1);
    // Of the 247 letters the value limit lets 127 through.
    EXPECT_EQ(std::string(agent.userid), std::string(127, 'u'));
    EXPECT_EQ(std::string(agent.hostname), std::string(36, 'h'));
}

// Whatever comes before them, good lines must still be read. Junk is followed by a line end so
// that the next setting starts on a line of its own.
TEST_F(ReadConfig, HostileBytesNeverCrashTheReader)
{
    std::string all_bytes;
    // All 256 values, so line ends, colons, semicolons and NUL are among them and break the junk
    // into odd lines.
    for (int i = 0; i < 256; i++)
        all_bytes.push_back(static_cast<char>(i));
    // The NUL inside the literal is wanted. The table passes sizeof - 1 as the length, which keeps
    // this NUL and drops the one at the end. HOSTNAME stands behind it in the same line, and since
    // the parser sees a C string that ends there, the host name stays empty.
    const char nul_line[] = "USERID: joe\0HOSTNAME: nul\nPASSWORD: pw\n";
    // The long rows also go through the reading in pieces. 10000 x make 39 pieces of 255 and a
    // rest of 55, none with a colon. The long HOSTNAME fills its first piece with 245 n, cut to
    // 127; the pieces after it are keys nobody knows and must not change the field.
    struct hostile_case {
        const char* name;
        std::string ini;
        std::string userid;
        std::string hostname;
    } cases[] = {
        {"every byte value, three times", all_bytes + all_bytes + all_bytes + "\n" + minimal, "joe", "h"},
        {"NUL hides the rest of its piece", std::string(nul_line, sizeof nul_line - 1), "joe", ""},
        {"NUL bytes only", std::string(1000, '\0') + "\n" + minimal, "joe", "h"},
        {"line of 10000 characters", std::string(10000, 'x') + "\n" + minimal, "joe", "h"},
        {"setting with a value of 10000 characters", minimal + "HOSTNAME: " + std::string(10000, 'n') + "\n",
         "joe", std::string(127, 'n')},
        {"no final line end", "USERID: joe\nPASSWORD: pw\nHOSTNAME: h", "joe", "h"},
        {"CR LF line ends", "USERID: joe\r\nPASSWORD: pw\r\nHOSTNAME: h\r\n", "joe", "h"},
        {"high bytes around the value",
         "\xFF\xFE"
         "USERID:\x80joe\x81\n\xC3PASSWORD: pw\nHOSTNAME: h\n",
         "joe", "h"},
    };
    for (const hostile_case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_agent_state();
        open_test_log();
        write_ini(c.ini);
        // The result is not checked, because it differs by row: the one whose host name is hidden
        // lacks a required setting.
        run();
        EXPECT_EQ(std::string(agent.userid), c.userid);
        EXPECT_EQ(std::string(agent.hostname), c.hostname);
    }
}

// The log is compared as it is, timestamps not stripped, so the listing lines must carry none.
// VERBOSE is the last line of the file and the settings before it are listed all the same, which
// means the listing is written after the whole file was read.
TEST_F(ReadConfig, ListingAtVerbose2IsExactAndMasksThePassword)
{
    write_ini(
        "USERID: joe\n"
        "PASSWORD: s3cr3t pw\n"
        "HOSTNAME: h.example.org\n"
        "TLD: org\n"
        "MYIP: 10.1.2.3\n"
        "MX: mail.example.org\n"
        "BACKMX: YES\n"
        "WILDCARD: ON\n"
        "PERIOD: 12\n"
        "VERBOSE: 2\n");
    ASSERT_EQ(run(), 1);
    const std::string log = log_text();
    EXPECT_EQ(log,
              "Parsed ZEMORAL.INI Contents:\n"
              "   Userid: joe\n"
              "   Password: ********\n"
              "   Hostname: h.example.org\n"
              "   Tld: org\n"
              "   Myip: 10.1.2.3\n"
              "   Mx: mail.example.org\n"
              "   Backmx: YES\n"
              "   Wildcard: ON\n"
              "   Period: 12 hours\n"
              "   Verbose: 2\n");
    // The mask is eight stars whatever the password, here 9 characters long, so it does not give
    // away the length either.
    EXPECT_EQ(log.find("s3cr3t"), std::string::npos) << "the password reached the log";
    EXPECT_EQ(console_, "") << "the listing goes to the log file only";
}

// Any level from 2 up lists, here 7. Settings the file lacks appear with their starting values, or
// empty, and the error follows as the last record. The missing userid does not suppress the
// listing.
TEST_F(ReadConfig, ListingShowsStartingValuesAndComesBeforeTheError)
{
    write_ini("VERBOSE: 7\nPASSWORD: pw\n");
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(log_lines(), (lines{
                               "Parsed ZEMORAL.INI Contents:",
                               "   Userid: ",
                               "   Password: ********",
                               "   Hostname: ",
                               "   Tld: ",
                               "   Myip: 1.1.1.1",
                               "   Mx: ",
                               "   Backmx: NO",
                               "   Wildcard: OFF",
                               "   Period: 6 hours",
                               "   Verbose: 7",
                               no_userid,
                           }));
    // Of all those lines the console gets the error alone.
    EXPECT_EQ(strip_timestamps(console_), lines{no_userid});
}

// The first password begins with the mask itself, so a search for it finds a leaked password but
// not the mask, which lacks the x. The second fills the field to its last character.
TEST_F(ReadConfig, PasswordNeverReachesTheListingWhateverItIs)
{
    // A password that looks like the mask, and one that is the longest value.
    for (const std::string& pw : {std::string("********x"), std::string(127, 'P')}) {
        reset_agent_state();
        ::unlink("ZEMORAL.LOG");
        open_test_log();
        write_ini("USERID: joe\nHOSTNAME: h\nVERBOSE: 2\nPASSWORD: " + pw + "\n");
        ASSERT_EQ(run(), 1);
        const std::string log = log_text();
        // The line end is part of the search, so a mask with anything behind it does not count.
        EXPECT_NE(log.find("   Password: ********\n"), std::string::npos) << log;
        EXPECT_EQ(log.find(pw), std::string::npos) << "password " << pw << " reached the log:\n" << log;
    }
}

// 2 is the lowest level that lists; 0, 1 and -1 must leave log and console empty when the
// configuration is complete.
TEST_F(ReadConfig, NoListingBelowVerbose2OrWithoutLog)
{
    for (const char* verbose : {"0", "1", "-1"}) {
        SCOPED_TRACE(verbose);
        reset_agent_state();
        ::unlink("ZEMORAL.LOG");
        open_test_log();
        write_ini(minimal + "VERBOSE: " + verbose + "\n");
        ASSERT_EQ(run(), 1);
        EXPECT_EQ(log_text(), "");
        EXPECT_EQ(console_, "");
    }
    // The same reset as in the loop but with no open_test_log after it, so this run has no log to
    // write to.
    reset_agent_state();
    ::unlink("ZEMORAL.LOG");
    write_ini(minimal + "VERBOSE: 2\n");
    ASSERT_EQ(run(), 1);
    EXPECT_EQ(console_, "") << "without a log the listing goes nowhere";
}

// The level is in force by the time the required keys are checked, so the missing password is
// reported nowhere. Just the result 0 tells of the failure.
TEST_F(ReadConfig, NegativeVerboseSilencesTheError)
{
    write_ini("VERBOSE: -1\nUSERID: joe\n");
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(agent.verbose.load(), -1);
    EXPECT_EQ(log_text(), "");
    EXPECT_EQ(console_, "");
}

// PERIOD and VERBOSE take the same texts and must give the same numbers. Values beyond 32 bits
// stick at the nearer end instead of wrapping: 2147483648 is one too many and gives 2147483647.
// "0x10" is 0, since reading stops at the x.
TEST_F(ReadConfig, NumbersAreLeadingDecimalsThatSaturate)
{
    struct number_case {
        const char* value;
        std::int32_t expected;
    } cases[] = {
        {"0", 0},
        {"12 hours", 12},
        {"+3", 3},
        {"-3", -3},
        {"hours", 0},
        {"0x10", 0},
        {"007", 7},
        {"2147483647", INT32_MAX},
        {"2147483648", INT32_MAX},
        {"99999999999", INT32_MAX},
        {"-2147483648", INT32_MIN},
        {"-99999999999", INT32_MIN},
        {"99999999999999999999999999999999", INT32_MAX},
    };
    for (const number_case& c : cases) {
        SCOPED_TRACE(c.value);
        reset_agent_state();
        // The minimal settings come along so that the run succeeds whatever the two numbers are,
        // negative levels included.
        write_ini(minimal + "PERIOD: " + c.value + "\nVERBOSE: " + c.value + "\n");
        ASSERT_EQ(run(), 1);
        EXPECT_EQ(agent.period_hours, c.expected);
        EXPECT_EQ(agent.verbose.load(), c.expected);
    }
}

// The form is white space, at most one sign, then digits up to the first other character. A second
// sign or a blank after the sign leaves no digits and gives 0. Saturation goes by value and not by
// length: 35 zeros and a 9 are still 9. -2147483648 just fits, while one less sticks there.
TEST(ReadDecimal, Table)
{
    struct number_case {
        const char* text;
        std::int32_t expected;
    } cases[] = {
        {"0", 0},
        {"42", 42},
        {"-17", -17},
        {"+8", 8},
        {" \t\r\n\v\f12", 12},
        {"  -5x", -5},
        {"12abc", 12},
        {"1A;name=value", 1},
        {"abc", 0},
        {"", 0},
        {"-", 0},
        {"+", 0},
        {"- 5", 0},
        {"--5", 0},
        {"+-5", 0},
        {"0012", 12},
        {"2147483647", INT32_MAX},
        {"2147483648", INT32_MAX},
        {"-2147483647", -INT32_MAX},
        {"-2147483648", INT32_MIN},
        {"-2147483649", INT32_MIN},
        {"4294967296", INT32_MAX},
        {"-4294967296", INT32_MIN},
        {"000000000000000000000000000000000009", 9},
        {"123456789012345678901234567890", INT32_MAX},
        {"-123456789012345678901234567890", INT32_MIN},
    };
    for (const number_case& c : cases)
        EXPECT_EQ(read_decimal(c.text), c.expected) << "read_decimal(\"" << c.text << "\")";
}

// Like read_decimal, with hex digits in either case and one 0x allowed after the sign. In "0x0x5"
// the prefix is taken once, then the 0 is read and the second x ends the number, giving 0.
// "1A;name=value" is 26 here and 1 in the decimal table. "80000000" is one above the largest value
// and sticks at INT32_MAX rather than turning negative, while "-80000000" is exactly INT32_MIN.
TEST(ReadHex, Table)
{
    struct number_case {
        const char* text;
        std::int32_t expected;
    } cases[] = {
        {"0", 0},
        {"1A;name=value", 26},
        {"1a", 26},
        {"zz", 0},
        {"", 0},
        {"ff", 255},
        {"FF", 255},
        {"0x1f", 31},
        {"0X1F", 31},
        {"0x", 0},
        {"0xg", 0},
        {"0x0x5", 0},
        {"-1a", -26},
        {"+1a", 26},
        {"-0x10", -16},
        {"  \t a", 10},
        {"\r\n1a\r\n", 26},
        {"12 34", 0x12},
        {"10g", 16},
        {"7fffffff", INT32_MAX},
        {"80000000", INT32_MAX},
        {"ffffffff", INT32_MAX},
        {"ffffffffffffffffffffffff", INT32_MAX},
        {"-7fffffff", -INT32_MAX},
        {"-80000000", INT32_MIN},
        {"-80000001", INT32_MIN},
        {"-fffffffffffffffffffff", INT32_MIN},
        {"00000000000000000000000000000000001", 1},
    };
    for (const number_case& c : cases)
        EXPECT_EQ(read_hex(c.text), c.expected) << "read_hex(\"" << c.text << "\")";
}

// Checks the detection keys twice over: the text as stored in the agent, and the source made from
// it. Without these keys the texts are empty, CHECK is 5, REFRESH is 25 and neither family has a
// source.
TEST_F(ReadConfig, AddressDetectionKeysAreStoredAndStartAtTheirDefaults)
{
    constexpr source_kind N = SOURCE_NONE, I = SOURCE_INTERFACE, C = SOURCE_CHECK, G = SOURCE_GATEWAY;
    // The text keeps the case it was written in, while the keyword is matched in any case:
    // "Gateway" is stored so and still gives SOURCE_GATEWAY. The two blanks before the host
    // identifier become one in the parser. An empty CHECK or a DETECT4 holding just a comment
    // leaves the earlier value in place.
    struct detect_case {
        const char* name;
        std::string lines;
        const char* detect4;
        const char* detect6;
        std::int32_t check;
        std::int32_t refresh;
        source_kind kind4;  // and the sources the values were read into
        source_kind kind6;
        bool host_id6;      // DETECT6 names another host: ::1234:5678:9abc:def0
    } cases[] = {
        {"none of them", "", "", "", 5, 25, N, N, false},
        {"interface for both", "DETECT4: interface\ndetect6 : Interface\n", "interface", "Interface", 5, 25, I, I,
         false},
        {"the gateway for IPv4", "DETECT4: Gateway\nDETECT6: interface\n", "Gateway", "interface", 5, 25, G, I, false},
        {"another host's identifier", "DETECT6: Interface  ::1234:5678:9abc:def0\n", "",
         "Interface ::1234:5678:9abc:def0", 5, 25, N, I, true},
        {"a check URL and numbers with words", "DETECT4: http://check.example/ip\nCHECK: 10 minutes\nREFRESH: 7 days\n",
         "http://check.example/ip", "", 10, 7, C, N, false},
        {"an IPv6 literal and a port", "DETECT6: http://[2001:db8::1]:8080/?v=6\n", "", "http://[2001:db8::1]:8080/?v=6",
         5, 25, N, C, false},
        {"the last non-empty line wins", "CHECK: 3\nCHECK:\nREFRESH: 1\nDETECT4: interface\nDETECT4: ; none\n",
         "interface", "", 3, 1, I, N, false},
    };
    // ::1234:5678:9abc:def0 as 16 bytes in network order; the upper eight, the prefix's half, are
    // zero.
    const unsigned char host_id[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0};
    for (const detect_case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_agent_state();
        ::unlink("ZEMORAL.LOG");
        open_test_log();
        write_ini(minimal + c.lines);
        ASSERT_EQ(run(), 1) << log_text();
        EXPECT_STREQ(agent.detect4, c.detect4);
        EXPECT_STREQ(agent.detect6, c.detect6);
        EXPECT_EQ(agent.check_minutes, c.check);
        EXPECT_EQ(agent.refresh_days, c.refresh);
        EXPECT_EQ(log_text(), "");
        // Both arrays are indexed by family, so their entries must stay in the order of the family
        // indexes, IPv4 before IPv6.
        const char* text[FAMILY_COUNT] = {agent.detect4, agent.detect6};
        const source_kind kind[FAMILY_COUNT] = {c.kind4, c.kind6};
        for (int f = 0; f < FAMILY_COUNT; f++) {
            const address_source& s = agent.source[f];
            EXPECT_EQ(s.kind, kind[f]) << "IPv" << family_version(f);
            EXPECT_EQ(s.fault, nullptr);
            // Compares addresses, not characters: for a check source the url must point into the
            // agent's own detect4 or detect6 text, and be null for the other kinds.
            EXPECT_EQ(s.url, kind[f] == SOURCE_CHECK ? text[f] : nullptr);
            // A row's host_id6 concerns IPv6 alone; the IPv4 source must never claim an
            // identifier.
            EXPECT_EQ(s.has_host_id, f == FAMILY_IPV6 && c.host_id6);
            if (s.has_host_id) {
                EXPECT_EQ(std::memcmp(s.host_id, host_id, 16), 0);
            }
        }
        // One family with a source is enough to turn detection on.
        EXPECT_EQ(detection_configured(), c.kind4 != N || c.kind6 != N);
    }
}

// A value that detection could not use stops the start at once, naming the
// key, rather than an agent that runs for months sending nothing.
TEST_F(ReadConfig, UnusableDetectionValueFailsTheStartNamingTheKey)
{
    // The https row depends on the build: where tls_setting is set the URL is accepted and the
    // expected message is empty, elsewhere the start fails with this text.
    const std::string https_plain = tls_setting ? "" : "*** ERROR - Bad \"detect6\" in \"ZEMORAL.INI\" file: https:// needs the TLS build.";
    // Each row breaks one rule, and the message gives key and reason but not the value, so user
    // info in a URL stays out of the log. Keywords must match whole: "gateways" is taken for a URL
    // and refused for its scheme. CHECK in words reads as 0 and fails like a written 0. In the
    // last row REFRESH stands first in the file, yet DETECT6 is named, so the keys are checked in
    // a fixed order after reading and not line by line.
    struct bad_case {
        const char* name;
        std::string lines;
        std::string message;  // "" : accepted
    } cases[] = {
        {"a word", "DETECT4: eth0\n",
         "*** ERROR - Bad \"detect4\" in \"ZEMORAL.INI\" file: it does not begin with http:// or https://."},
        {"another scheme", "DETECT6: ftp://h/\n",
         "*** ERROR - Bad \"detect6\" in \"ZEMORAL.INI\" file: it does not begin with http:// or https://."},
        {"user info", "DETECT4: http://joe:s3cret@h/ip\n",
         "*** ERROR - Bad \"detect4\" in \"ZEMORAL.INI\" file: it holds user info."},
        {"port 0", "DETECT4: http://h:0/\n",
         "*** ERROR - Bad \"detect4\" in \"ZEMORAL.INI\" file: its port is not a number from 1 to 65535."},
        {"port 65536", "DETECT4: http://h:65536/\n",
         "*** ERROR - Bad \"detect4\" in \"ZEMORAL.INI\" file: its port is not a number from 1 to 65535."},
        {"a fragment", "DETECT4: http://h/ip#x\n", "*** ERROR - Bad \"detect4\" in \"ZEMORAL.INI\" file: it holds a fragment."},
        {"a blank in the path", "DETECT4: http://h/my ip\n",
         "*** ERROR - Bad \"detect4\" in \"ZEMORAL.INI\" file: its path holds a blank or a byte that is not printable."},
        {"a bad IPv6 literal", "DETECT6: http://[2001:db8:::1]/\n",
         "*** ERROR - Bad \"detect6\" in \"ZEMORAL.INI\" file: its IPv6 address is not valid."},
        {"https", "DETECT6: https://h/\n", https_plain},
        {"the gateway for IPv6", "DETECT6: gateway\n",
         "*** ERROR - Bad \"detect6\" in \"ZEMORAL.INI\" file: the gateway reports an IPv4 address only."},
        {"a host identifier with bits in the upper 64", "DETECT6: interface 2001:db8::1\n",
         "*** ERROR - Bad \"detect6\" in \"ZEMORAL.INI\" file: its host identifier has bits in the upper 64, which "
         "the prefix takes."},
        {"a host identifier of all zero", "DETECT6: interface ::\n",
         "*** ERROR - Bad \"detect6\" in \"ZEMORAL.INI\" file: its host identifier is all zero."},
        {"a host identifier that is no address", "DETECT6: interface ::12345\n",
         "*** ERROR - Bad \"detect6\" in \"ZEMORAL.INI\" file: its host identifier is not an IPv6 address."},
        {"a host identifier for IPv4", "DETECT4: interface ::1\n",
         "*** ERROR - Bad \"detect4\" in \"ZEMORAL.INI\" file: a host identifier is for DETECT6 only."},
        {"a word beside gateway", "DETECT4: gateways\n",
         "*** ERROR - Bad \"detect4\" in \"ZEMORAL.INI\" file: it does not begin with http:// or https://."},
        {"CHECK 0", "CHECK: 0\n", "*** ERROR - Bad \"check\" in \"ZEMORAL.INI\" file: it must be a number of at least 1."},
        {"CHECK in words", "CHECK: five\n",
         "*** ERROR - Bad \"check\" in \"ZEMORAL.INI\" file: it must be a number of at least 1."},
        {"REFRESH negative", "REFRESH: -1\n",
         "*** ERROR - Bad \"refresh\" in \"ZEMORAL.INI\" file: it must be a number of at least 1."},
        {"the first bad key in the table's order", "REFRESH: 0\nDETECT6: x\n",
         "*** ERROR - Bad \"detect6\" in \"ZEMORAL.INI\" file: it does not begin with http:// or https://."},
    };
    for (const bad_case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_agent_state();
        ::unlink("ZEMORAL.LOG");
        open_test_log();
        write_ini(minimal + c.lines);
        // An empty message marks a row that must succeed and log nothing.
        EXPECT_EQ(run(), c.message.empty() ? 1 : 0);
        EXPECT_EQ(log_lines(), c.message.empty() ? lines{} : lines{c.message});
        EXPECT_EQ(log_text().find("s3cret"), std::string::npos) << "the URL's credential reached the log";
    }
    // A missing required key is still the one reported first.
    reset_agent_state();
    ::unlink("ZEMORAL.LOG");
    open_test_log();
    // Two things are wrong here, the missing host name and CHECK 0; the required keys are checked
    // before the detection values.
    write_ini("USERID: joe\nPASSWORD: pw\nCHECK: 0\n");
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(log_lines(), lines{no_hostname});
}

// Detection adds its four lines as a block: one DETECT key brings all of them, the other family's
// line being empty and the numbers at their defaults if not set. CHECK and REFRESH by themselves
// leave the listing as it was.
TEST_F(ReadConfig, ListingShowsTheDetectionKeysOnlyWhereDetectionIsOn)
{
    // The part all rows share, from the minimal settings and VERBOSE 2. Log lines are compared in
    // order, so a new line in the listing has to be added here at its place.
    const lines common = {
        "Parsed ZEMORAL.INI Contents:", "   Userid: joe",  "   Password: ********", "   Hostname: h",
        "   Tld: ",                     "   Myip: 1.1.1.1", "   Mx: ",               "   Backmx: NO",
        "   Wildcard: OFF",             "   Period: 6 hours", "   Verbose: 2",
    };
    struct listing_case {
        const char* name;
        std::string ini;
        std::vector<std::string> extra;
    } cases[] = {
        {"no detection key", "", {}},
        {"CHECK and REFRESH without detection: today's listing", "CHECK: 9\nREFRESH: 3\n", {}},
        {"DETECT6 alone", "DETECT6: interface\n",
         {"   Detect4: ", "   Detect6: interface", "   Check: 5 minutes", "   Refresh: 25 days"}},
        {"DETECT4 with numbers", "DETECT4: http://h:81/ip\nCHECK: 2\nREFRESH: 30\n",
         {"   Detect4: http://h:81/ip", "   Detect6: ", "   Check: 2 minutes", "   Refresh: 30 days"}},
    };
    for (const listing_case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_agent_state();
        ::unlink("ZEMORAL.LOG");
        open_test_log();
        write_ini(minimal + "VERBOSE: 2\n" + c.ini);
        ASSERT_EQ(run(), 1);
        // The detection lines are expected after the common ones, directly behind the level.
        lines expected = common;
        expected.insert(expected.end(), c.extra.begin(), c.extra.end());
        EXPECT_EQ(log_lines(), expected);
    }
}
