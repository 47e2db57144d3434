// The event log: a whole record in ZEMORAL.LOG, a shortened one on the
// console, both stamped with the local time.
#include "state/state.h"
#include "diag/diag.h"
#include "platform/platform.h"
#include "support/agent_fixture.h"
#include "support/run_agent.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The asctime form without its line end: "Tue Jan  6 09:05:01 2026".
bool is_timestamp(const std::string& s)
{
    auto digit = [&](std::size_t i, char lo, char hi) { return s[i] >= lo && s[i] <= hi; };
    static const std::string days = "Sun Mon Tue Wed Thu Fri Sat ";
    static const std::string months = "Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec ";
    if (s.size() != 24)
        return false;
    std::size_t d = days.find(s.substr(0, 4));
    std::size_t m = months.find(s.substr(4, 4));
    if (d == std::string::npos || d % 4 != 0 || m == std::string::npos || m % 4 != 0)
        return false;
    bool day = (s[8] == ' ' && digit(9, '1', '9')) || (digit(8, '1', '2') && digit(9, '0', '9')) ||
               (s[8] == '3' && digit(9, '0', '1'));
    bool clock = ((digit(11, '0', '1') && digit(12, '0', '9')) || (s[11] == '2' && digit(12, '0', '3'))) && s[13] == ':' && digit(14, '0', '5') &&
                 digit(15, '0', '9') && s[16] == ':' && digit(17, '0', '6') && digit(18, '0', '9');
    bool year = s[19] == ' ' && digit(20, '0', '9') && digit(21, '0', '9') && digit(22, '0', '9') &&
                digit(23, '0', '9');
    return s[10] == ' ' && day && clock && year;
}

class EventLog : public AgentTest {
protected:
    // Logs one message with the console captured; returns the console text.
    std::string log_captured(int level, const std::string& text)
    {
        StdoutCapture capture;
        log_message(level, text.c_str());
        return capture.text();
    }
};

// A record is the 24-character stamp, a blank, the body and the line end;
// returns the body, or a note of what was wrong with the record.
std::string body_of_record(const std::string& record)
{
    if (record.size() < 26)
        return "<record too short: \"" + record + "\">";
    if (!is_timestamp(record.substr(0, 24)))
        return "<bad timestamp: \"" + record.substr(0, 24) + "\">";
    if (record[24] != ' ')
        return "<no blank after the timestamp>";
    if (record.back() != '\n')
        return "<no line end>";
    return record.substr(25, record.size() - 26);
}

std::string letters(std::size_t n)
{
    std::string s;
    for (std::size_t i = 0; i < n; i++)
        s.push_back(static_cast<char>('a' + i % 26));
    return s;
}

}  // namespace

TEST_F(EventLog, LevelIsShownOnlyUpToVerbose)
{
    struct level_case {
        int verbose;
        int level;
        bool shown;
    } cases[] = {
        {0, 0, true},   {0, 1, false},  {1, 1, true},   {1, 0, true},     {1, 2, false},
        {2, 1, true},   {-1, 0, false}, {-1, 1, false}, {-5, -4, false},  {-1, -1, true},
        {INT32_MAX, 1, true}, {INT32_MIN, 0, false},
    };
    open_test_log();
    std::size_t file_size = 0;
    for (const level_case& c : cases) {
        SCOPED_TRACE(testing::Message() << "verbose " << c.verbose << ", level " << c.level);
        agent.verbose.store(c.verbose);
        std::string console = log_captured(c.level, "level test");
        std::string file = log_text();
        if (c.shown) {
            EXPECT_EQ(body_of_record(console), "level test");
            EXPECT_EQ(body_of_record(file.substr(file_size)), "level test");
        } else {
            EXPECT_EQ(console, "") << "nothing may reach the console";
            EXPECT_EQ(file.substr(file_size), "") << "nothing may reach the file";
        }
        file_size = file.size();
    }
}

TEST_F(EventLog, FileGetsTheWholeTextConsoleItsTrimmedFirst53)
{
    std::string with_lf_at_10 = letters(9) + "\n" + letters(50);
    ASSERT_EQ(with_lf_at_10.size(), 60u);
    std::string text_300 = letters(300);
    struct text_case {
        const char* name;
        std::string text;
        std::string console;
    } cases[] = {
        {"short text", "Tavelmore 12 Zemoral Agent, version 1.1", "Tavelmore 12 Zemoral Agent, version 1.1"},
        {"CR LF trimmed on the console only", "HTTP/1.0 200 OK\r\n", "HTTP/1.0 200 OK"},
        {"100 characters", letters(100), letters(53)},
        {"300 characters", text_300, letters(53)},
        {"53 characters", letters(53), letters(53)},
        {"54 characters", letters(54), letters(53)},
        {"line feed inside the first 53 stays", with_lf_at_10, with_lf_at_10.substr(0, 53)},
        {"controls at the end of a long text are not trimmed", letters(60) + "\r\n", letters(53)},
        {"controls before the cut stay when the text goes on", letters(50) + "\t\t\t" + letters(10),
         letters(50) + "\t\t\t"},
        {"controls before the cut are trimmed", letters(40) + std::string(20, '\r'), letters(40)},
        {"trailing blank kept", "x \r\n", "x "},
        {"empty text", "", ""},
        {"control characters only", "\r\n\t", ""},
        {"bytes above 0x7F kept", "caf\xC3\xA9\x80", "caf\xC3\xA9\x80"},
    };
    open_test_log();
    std::size_t file_size = 0;
    for (const text_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string console = log_captured(0, c.text);
        std::string file = log_text();
        std::string record = file.substr(file_size);
        file_size = file.size();
        ASSERT_GE(record.size(), 25u);
        EXPECT_TRUE(is_timestamp(record.substr(0, 24))) << record;
        EXPECT_EQ(record.substr(24), " " + c.text + "\n") << "the file record must carry the text unchanged";
        ASSERT_GE(console.size(), 25u);
        EXPECT_EQ(console.substr(0, 24), record.substr(0, 24)) << "console and file stamps differ";
        EXPECT_EQ(console.substr(24), " " + c.console + "\n");
        EXPECT_LE(console.size(), 79u) << "a console record is at most 78 characters and its line end";
    }
}

TEST_F(EventLog, AfterCloseOnlyTheConsoleGetsRecords)
{
    open_test_log();
    log_captured(0, "before close");
    close_log();
    EXPECT_EQ(agent.log_file.load(), nullptr);
    std::string console = log_captured(0, "after close");
    EXPECT_EQ(body_of_record(console), "after close");
    std::vector<std::string> file = strip_timestamps(read_file(dir_ + "/ZEMORAL.LOG"));
    EXPECT_EQ(file, std::vector<std::string>{"before close"});
}

TEST_F(EventLog, WithoutLogTheConsoleStillGetsRecords)
{
    std::string console = log_captured(0, "no log yet");
    EXPECT_EQ(body_of_record(console), "no log yet");
}

TEST_F(EventLog, RecordReachesTheFileAtOnce)
{
    open_test_log();
    log_captured(0, "flushed");
    // Read the file from disk, without flushing the stream first: an agent
    // that sleeps for hours must not hold its records in a buffer.
    EXPECT_EQ(strip_timestamps(read_file(dir_ + "/ZEMORAL.LOG")), std::vector<std::string>{"flushed"});
}

TEST_F(EventLog, TimestampIsTheAsctimeFormOfNow)
{
    open_test_log();
    std::time_t before = std::time(nullptr);
    std::string console = log_captured(0, "when");
    std::time_t after = std::time(nullptr);
    std::string stamp = log_text().substr(0, 24);
    ASSERT_TRUE(is_timestamp(stamp)) << "\"" << stamp << "\"";
    EXPECT_EQ(console.substr(0, 24), stamp);

    // It must be the local time of the call, and its day of the month padded
    // with a blank ("Jan  6"), as asctime and strftime's %e give it.
    std::set<std::string> expected;
    for (std::time_t t = before; t <= after; t++) {
        std::tm local{};
        ASSERT_NE(localtime_r(&t, &local), nullptr);
        char text[64];
        ASSERT_GT(std::strftime(text, sizeof text, "%a %b %e %H:%M:%S %Y", &local), 0u);
        expected.insert(text);
    }
    EXPECT_EQ(expected.count(stamp), 1u) << "\"" << stamp << "\" is not the local time of the call";
}

TEST(TimestampShape, DayOfMonthIsBlankPadded)
{
    // The shape the record checks rely on: a single-digit day is a blank and
    // the digit, a two-digit day its two digits.
    EXPECT_TRUE(is_timestamp("Tue Jan  6 09:05:01 2026"));
    EXPECT_TRUE(is_timestamp("Wed Jan 21 23:59:59 2026"));
    EXPECT_FALSE(is_timestamp("Tue Jan 06 09:05:01 2026"));
    EXPECT_FALSE(is_timestamp("Tue Jan 6 09:05:01 2026"));
    EXPECT_FALSE(is_timestamp("Tue Jan  6 09:05:01 2026\n"));
    EXPECT_FALSE(is_timestamp("Tue Jan  6 24:05:01 2026"));
    EXPECT_FALSE(is_timestamp("Tue Jan  6  9:05:01 2026"));
}

TEST(RtrimControls, Table)
{
    struct trim_case {
        const char* name;
        std::string in;
        std::string out;
    } cases[] = {
        {"empty", "", ""},
        {"controls only", "\r\n\t\x01\x1F", ""},
        {"CR LF", "abc\r\n", "abc"},
        {"every control byte", std::string("x") + "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A\x0B\x0C\x0D\x0E\x0F"
                                                  "\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1A\x1B\x1C\x1D\x1E\x1F",
         "x"},
        {"blank ends the scan", "abc \r\n", "abc "},
        {"trailing blank kept", "abc ", "abc "},
        {"DEL kept", "abc\x7F", "abc\x7F"},
        {"DEL stops the trim", "abc\x7F\r\n", "abc\x7F"},
        {"0x80 kept", "abc\x80", "abc\x80"},
        {"0xFF kept", "abc\xFF", "abc\xFF"},
        {"0x80 stops the trim", "abc\x80\n", "abc\x80"},
        {"inner controls kept", "a\nb\tc", "a\nb\tc"},
        {"inner controls kept, trailing removed", "a\nb\n", "a\nb"},
        {"leading controls kept", "\tabc", "\tabc"},
        {"no controls", "abc", "abc"},
    };
    for (const trim_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<char> buf(c.in.begin(), c.in.end());
        buf.push_back('\0');
        buf.push_back('Z');  // past the terminator: never touched
        rtrim_controls(buf.data());
        EXPECT_EQ(std::string(buf.data()), c.out);
        for (std::size_t i = c.out.size(); i < c.in.size() + 1; i++)
            EXPECT_EQ(buf[i], '\0') << "removed byte " << i << " not replaced by NUL";
        EXPECT_EQ(buf.back(), 'Z') << "byte past the terminator was touched";
    }
}

TEST(MakeLogCopy, First255TrimmedCutTo70)
{
    struct copy_case {
        const char* name;
        std::string line;
        std::string copy;
    } cases[] = {
        {"short line", "GET / HTTP/1.0\r\n", "GET / HTTP/1.0"},
        {"exactly 70", letters(70) + "\r\n", letters(70)},
        {"300 characters", letters(300), letters(70)},
        {"control inside the first 70 stays", letters(10) + "\n" + letters(100), (letters(10) + "\n" + letters(100)).substr(0, 70)},
        {"trailing controls trimmed before the cut", letters(68) + "\r\n\r\n", letters(68)},
        {"controls before the cut stay when the line goes on", letters(68) + "\r\n" + letters(5),
         letters(68) + "\r\n"},
        {"empty", "", ""},
    };
    for (const copy_case& c : cases) {
        SCOPED_TRACE(c.name);
        char copy[LOG_MSG_SIZE];
        std::memset(copy, 'X', sizeof copy);
        make_log_copy(copy, sizeof copy, c.line.c_str());
        EXPECT_EQ(std::string(copy), c.copy);
    }
}

TEST_F(EventLog, RecordsFromTwoThreadsStayWhole)
{
    constexpr int PER_THREAD = 400;
    // Long records, so that a write split in two would show.
    auto text_of = [](char who, int i) {
        char head[32];
        std::snprintf(head, sizeof head, "thread %c record %04d ", who, i);
        return std::string(head) + std::string(180, who);
    };
    open_test_log();
    std::string console;
    {
        StdoutCapture capture;
        auto writer = [&](char who) {
            for (int i = 0; i < PER_THREAD; i++)
                log_message(0, text_of(who, i).c_str());
        };
        std::thread a(writer, 'A');
        std::thread b(writer, 'B');
        a.join();
        b.join();
        console = capture.text();
    }

    std::set<std::string> wanted;
    std::set<std::string> wanted_on_console;
    for (char who : {'A', 'B'})
        for (int i = 0; i < PER_THREAD; i++) {
            wanted.insert(text_of(who, i));
            wanted_on_console.insert(text_of(who, i).substr(0, 53));
        }

    std::vector<std::string> file = split_lines(log_text());
    ASSERT_EQ(file.size(), wanted.size()) << "records were lost, merged or split";
    std::set<std::string> seen;
    for (const std::string& line : file) {
        std::string body = body_of_record(line + "\n");
        ASSERT_EQ(wanted.count(body), 1u) << "not one whole record: \"" << line << "\"";
        seen.insert(body);
    }
    EXPECT_EQ(seen.size(), wanted.size()) << "some record appears twice";

    std::vector<std::string> shown = split_lines(console);
    ASSERT_EQ(shown.size(), wanted.size()) << "console records were lost, merged or split";
    std::set<std::string> shown_bodies;
    for (const std::string& line : shown) {
        std::string body = body_of_record(line + "\n");
        ASSERT_EQ(wanted_on_console.count(body), 1u) << "not one whole console record: \"" << line << "\"";
        shown_bodies.insert(body);
    }
    EXPECT_EQ(shown_bodies.size(), wanted.size());
}

TEST_F(EventLog, CloseWhileAnotherThreadLogsIsSafe)
{
    // The handler closes the log while the Monitor Thread may be logging:
    // every record must land whole in the file or go to the console only.
    constexpr int CYCLES = 200;
    std::atomic<bool> stop{false};
    std::atomic<int> records{0};
    std::string console;
    {
        StdoutCapture capture;
        std::thread logger([&] {
            while (!stop.load()) {
                log_message(0, "monitor record");
                records.fetch_add(1);
            }
        });
        for (int i = 0; i < CYCLES; i++) {
            open_test_log();
            int seen = records.load();
            while (records.load() < seen + 2)  // the logger writes while the log is open
                std::this_thread::yield();
            close_log();
        }
        stop.store(true);
        logger.join();
        console = capture.text();
    }
    EXPECT_EQ(agent.log_file.load(), nullptr);
    std::vector<std::string> file = split_lines(read_file(dir_ + "/ZEMORAL.LOG"));
    EXPECT_GE(file.size(), static_cast<std::size_t>(CYCLES));
    for (const std::string& line : file)
        ASSERT_EQ(body_of_record(line + "\n"), "monitor record");
    EXPECT_EQ(split_lines(console).size(), static_cast<std::size_t>(records.load()))
        << "every record reaches the console";
}

TEST_F(EventLog, CloseWaitsForTheLogLock)
{
    // A record in progress holds the lock; the close must not pull the stream
    // from under it.
    open_test_log();
    std::FILE* open_stream = agent.log_file.load();
    std::thread closer;
    bool waited = true;
    {
        std::unique_lock hold(log_lock);
        closer = std::thread([] { close_log(); });
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
        while (waited && std::chrono::steady_clock::now() < until) {
            waited = agent.log_file.load() == open_stream;
            std::this_thread::yield();
        }
    }
    closer.join();
    EXPECT_TRUE(waited) << "close_log took the stream while the lock was held";
    EXPECT_EQ(agent.log_file.load(), nullptr);
}

// Fault: the results of log writes were never looked at, so a full disk lost
// the log without a word. A failed write is said once on the console, with
// the error number, and again only after a write has succeeded in between;
// a dump that fails counts the same, and the console keeps its records.
TEST_F(EventLog, FailedLogWriteIsSaidOnceUntilAWriteSucceeds)
{
    std::FILE* full = std::fopen("/dev/full", "a");
    ASSERT_NE(full, nullptr);
    std::FILE* good = std::fopen("good.log", "a");
    ASSERT_NE(good, nullptr);
    agent.verbose.store(2);
    const std::string failed = "*** ERROR 28 writing ZEMORAL.LOG.";
    std::string console;
    {
        StdoutCapture capture;
        agent.log_file.store(full);
        log_message(0, "one");
        const char bytes[] = "dump bytes";
        hex_dump(bytes, sizeof bytes - 1);
        log_message(1, "two");
        agent.log_file.store(good);
        log_message(0, "three");
        agent.log_file.store(full);
        log_message(0, "four");
        log_message(0, "five");
        agent.log_file.store(nullptr);
        console = capture.text();
    }
    std::fclose(full);
    std::fclose(good);
    EXPECT_EQ(strip_timestamps(console), (std::vector<std::string>{failed, "one", "two", "three", failed, "four", "five"}));
    EXPECT_EQ(strip_timestamps(read_file("good.log")), std::vector<std::string>{"three"});
}

// ---- the journal form --------------------------------------------------------

namespace {

// JOURNAL_STREAM set as given while it lives: "same" stands for standard
// output's device and inode, "" unsets it.
class JournalSurroundings {
public:
    explicit JournalSurroundings(const std::string& journal_stream)
        : value_(stream_text(journal_stream)), env_("JOURNAL_STREAM", value_.empty() ? nullptr : value_.c_str())
    {
    }

private:
    static std::string stream_text(const std::string& journal_stream)
    {
        struct stat st {};
        ::fstat(STDOUT_FILENO, &st);
        return journal_stream.rfind("same", 0) == 0
                   ? std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + journal_stream.substr(4)
                   : journal_stream;
    }

    std::string value_;
    scoped_env env_;
};

std::string stream_of(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return "";
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

}  // namespace

// The journal is standard output only where JOURNAL_STREAM names that very
// descriptor's device and inode.
TEST_F(EventLog, JournalIsStandardOutputOnlyWhereJournalStreamNamesIt)
{
    write_file("other", "x");
    struct stream_case {
        const char* name;
        std::string value;
        int journal;
    } cases[] = {
        {"unset", "", 0},
        {"names standard output", "same", 1},
        {"names another file", stream_of(dir_ + "/other"), 0},
        {"device only", "2049", 0},
        {"device and colon", "2049:", 0},
        {"not numbers", "a:b", 0},
        {"trailing text", "samex", 0},
        {"negative", "-1:-1", 0},
    };
    StdoutCapture capture;
    for (const stream_case& c : cases) {
        SCOPED_TRACE(c.name);
        JournalSurroundings env(c.value);
        EXPECT_EQ(console_is_journal(), c.journal);
    }
}

// For the journal each record is whole, without the agent's timestamp, after
// the priority the journal files it under; what the file gets is unchanged.
TEST_F(EventLog, JournalGetsWholeRecordsWithTheirPriorities)
{
    struct record_case {
        const char* name;
        int level;
        bool warning;
        std::string text;
        std::string console;
    } cases[] = {
        {"an error", 0, false, "*** ERROR 10061 in connect_socket() connecting to 127.0.0.1.",
         "<3>*** ERROR 10061 in connect_socket() connecting to 127.0.0.1.\n"},
        {"an error, as a warning would be", 0, true, "*** ERROR - Update of \"h\" ended with status 500.",
         "<3>*** ERROR - Update of \"h\" ended with status 500.\n"},
        {"a warning", 0, true, "Updates held: no IPv6 address.", "<4>Updates held: no IPv6 address.\n"},
        {"another level-0 record", 0, false, "Tavelmore 12 Zemoral Agent, version 1.1",
         "<5>Tavelmore 12 Zemoral Agent, version 1.1\n"},
        {"level 1", 1, false, "Connected to 127.0.0.1 port 80.", "<6>Connected to 127.0.0.1 port 80.\n"},
        {"whole past 53 characters", 0, false, "IPv4 address changed from 203.0.113.10 to 203.0.113.21.",
         "<5>IPv4 address changed from 203.0.113.10 to 203.0.113.21.\n"},
        {"300 characters whole", 1, false, letters(300), "<6>" + letters(300) + "\n"},
        {"line end trimmed", 1, false, "HTTP/1.0 200 OK\r\n", "<6>HTTP/1.0 200 OK\n"},
        {"ERROR not at the start", 0, false, "no *** ERROR here", "<5>no *** ERROR here\n"},
    };
    open_test_log();
    agent.verbose.store(1);
    agent.console_journal = true;
    std::size_t file_size = 0;
    for (const record_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string console;
        {
            StdoutCapture capture;
            if (c.warning)
                log_warning(c.text.c_str());
            else
                log_message(c.level, c.text.c_str());
            console = capture.text();
        }
        EXPECT_EQ(console, c.console);
        std::string file = log_text();
        EXPECT_EQ(body_of_record(file.substr(file_size)), c.text) << "the file record must be today's";
        file_size = file.size();
    }
    // The watchdog's form writes the same, when the console takes it at once.
    StdoutCapture capture;
    log_message_nowait(1, "29 seconds remaining for socket 3.");
    log_message_nowait(0, "*** ERROR - Timed out operation on socket 3.");
    EXPECT_EQ(capture.text(), "<6>29 seconds remaining for socket 3.\n<3>*** ERROR - Timed out operation on socket 3.\n");
}

// Dumps and the settings listing are the file's alone; a failed log write is
// said to the journal as an error.
TEST_F(EventLog, JournalGetsNoDumpAndTheLogFailureAsAnError)
{
    std::FILE* full = std::fopen("/dev/full", "a");
    ASSERT_NE(full, nullptr);
    agent.verbose.store(2);
    agent.console_journal = true;
    std::string console;
    {
        StdoutCapture capture;
        agent.log_file.store(full);
        log_message(0, "one");
        const char bytes[] = "dump bytes";
        hex_dump(bytes, sizeof bytes - 1);
        agent.log_file.store(nullptr);
        log_message(1, "two");
        console = capture.text();
    }
    std::fclose(full);
    EXPECT_EQ(console, "<3>*** ERROR 28 writing ZEMORAL.LOG.\n<5>one\n<6>two\n");
}

// ---- a console that blocks -----------------------------------------------------

// Fault: the console was written under the log lock, so a main thread blocked
// on a standard output that nobody read held the lock for as long as the
// pipe stayed full, and a signal's handler, which needs it, waited with it:
// the agent outlived kill -TERM by minutes. Now the writer blocked on the
// console holds the console alone: the log lock stays free, the watchdog's
// record reaches the file at once, and once a signal has come a record gives
// the console a short bound and the file has it all the same.
TEST_F(EventLog, BlockedConsoleHoldsNeitherTheLogLockNorTheFileRecords)
{
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    // Filled without waiting, then made blocking again, as a console is.
    ::fcntl(pipe_fds[1], F_SETFL, O_NONBLOCK);
    char fill[4096];
    std::memset(fill, 'f', sizeof fill);
    std::size_t filled = 0;
    for (;;) {
        ssize_t n = ::write(pipe_fds[1], fill, sizeof fill);
        if (n <= 0)
            break;
        filled += static_cast<std::size_t>(n);
    }
    ::fcntl(pipe_fds[1], F_SETFL, 0);
    std::fflush(stdout);
    int saved = ::dup(STDOUT_FILENO);
    ASSERT_GE(saved, 0);
    ::dup2(pipe_fds[1], STDOUT_FILENO);
    ::close(pipe_fds[1]);

    open_test_log();
    std::atomic<bool> main_done{false};
    std::thread main_thread([&] {
        log_message(0, "main's record");
        main_done.store(true);
    });
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (log_text().find("main's record") == std::string::npos && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
    bool lock_free = false;
    while (!lock_free && std::chrono::steady_clock::now() < until) {
        lock_free = log_lock.try_lock();
        if (!lock_free)
            std::this_thread::yield();
    }
    if (lock_free)
        log_lock.unlock();
    EXPECT_TRUE(lock_free) << "the writer blocked on the console holds the log lock";
    EXPECT_FALSE(main_done.load()) << "the console took a record it has no room for";

    auto started = std::chrono::steady_clock::now();
    log_message_nowait(0, "*** ERROR - Timed out operation on socket 3.");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(50))
        << "the watchdog's record waited for the console";
    agent.interrupted.store(1);
    started = std::chrono::steady_clock::now();
    log_message(0, "CTRL/C typed.");
    log_message(0, "Program Shutdown");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(900))
        << "the shutdown records waited for the console";
    EXPECT_EQ(strip_timestamps(log_text()),
              (std::vector<std::string>{"main's record", "*** ERROR - Timed out operation on socket 3.",
                                        "CTRL/C typed.", "Program Shutdown"}));

    // Drained, the console takes main's record whole, and nothing torn after it.
    std::string drained;
    char buf[4096];
    while (drained.size() < filled) {
        ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
        if (n <= 0)
            break;
        drained.append(buf, static_cast<std::size_t>(n));
    }
    main_thread.join();
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    ::fcntl(pipe_fds[0], F_SETFL, O_NONBLOCK);
    for (;;) {
        ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
        if (n <= 0)
            break;
        drained.append(buf, static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);
    ASSERT_GE(drained.size(), filled);
    EXPECT_EQ(strip_timestamps(drained.substr(filled)), std::vector<std::string>{"main's record"});
}
