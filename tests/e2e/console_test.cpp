// The real binary's console: a full pipe that nobody reads does not keep a
// signal from ending it, and where standard output is the journal each
// record goes there whole, with its priority.
#include "support/agent_fixture.h"
#include "support/e2e_checks.h"
#include "support/loopback_server.h"
#include "support/run_agent.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using lines = std::vector<std::string>;
using clock_type = std::chrono::steady_clock;

// Whether every thread of pid but the signal thread waits in a write to
// standard output, or /proc cannot tell; main alone is looked at.
bool main_in_write(pid_t pid)
{
    std::string text = read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/syscall");
    if (text.empty())
        return true;
    long number = std::strtol(text.c_str(), nullptr, 10);
    return number == SYS_write || number == SYS_writev;
}

// A pipe whose buffer is full, its write end blocking again, as a console
// that nobody drains.
bool full_pipe(int fds[2])
{
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return false;
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    char fill[4096];
    std::memset(fill, 'f', sizeof fill);
    while (::write(fds[1], fill, sizeof fill) > 0) {
    }
    ::fcntl(fds[1], F_SETFL, 0);
    return true;
}

std::string stream_of(int fd)
{
    struct stat st {};
    ::fstat(fd, &st);
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

const char ini[] = "USERID: joe\nPASSWORD: pw\nHOSTNAME: h\nPERIOD: 1\nVERBOSE: 1\n";

class Console : public AgentTest {};

}  // namespace

// Fault: the main thread, blocked in a console write that nobody read,
// held the log lock that the signal's handler needs: kill -TERM left the
// agent running for as long as the pipe stayed full, and the shutdown
// records were lost. Each signal now ends it within a second, blocked at
// its first record or after an exchange, with the records in the file.
TEST_F(Console, SignalEndsTheAgentWhoseConsoleIsAFullPipe)
{
    // The agent ends on the signal without joining its threads, and exits at
    // once: no thread-leak report, no wait at exit under ThreadSanitizer.
    std::string tsan_options = with_option("TSAN_OPTIONS", "report_thread_leaks=0:atexit_sleep_ms=0");
    scoped_env tsan("TSAN_OPTIONS", tsan_options.c_str());
    const struct {
        const char* name;
        int sig;
        bool exchange_first;  // the pipe fills only after the first exchange
    } rows[] = {
        {"SIGTERM at the banner", SIGTERM, false},
        {"SIGINT at the banner", SIGINT, false},
        {"SIGTERM after an exchange", SIGTERM, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::string name = row.name;
        std::replace(name.begin(), name.end(), ' ', '-');
        std::string run = run_dir(name, ini);
        LoopbackServer server({{"HTTP/1.0 200 OK\r\n\r\ngood 1.1.1.1\n"}}, e2e_port);
        ASSERT_TRUE(server.listening()) << "port " << e2e_port << " is taken";
        int console[2];
        if (row.exchange_first) {
            ASSERT_EQ(::pipe2(console, O_CLOEXEC), 0);
        } else {
            ASSERT_TRUE(full_pipe(console));
        }
        pid_t pid = start_agent_with_stdout(run, console[1]);
        ASSERT_GT(pid, 0);
        bool ready = false;
        if (row.exchange_first) {
            // The exchange's records fit; then the pipe is filled while the
            // agent sleeps, and the next record (the signal's) finds it full.
            ready = wait_for_text(run + "/ZEMORAL.LOG", "the record now points at 1.1.1.1", 10000);
            ::fcntl(console[1], F_SETFL, O_NONBLOCK);
            char fill[4096] = {};
            while (::write(console[1], fill, sizeof fill) > 0) {
            }
        } else {
            ready = wait_for_text(run + "/ZEMORAL.LOG", "Tavelmore 12 Zemoral Agent", 10000);
            for (int waited = 0; ready && !main_in_write(pid) && waited < 5000; waited += 10)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ready = ready && main_in_write(pid);
        }
        ::close(console[1]);
        auto sent = clock_type::now();
        if (ready)
            ::kill(pid, row.sig);
        agent_exit r = wait_agent_process(pid, run, 10000);
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - sent);
        ::close(console[0]);
        ASSERT_TRUE(ready) << "the agent never reached the full console; log:\n" << read_file(run + "/ZEMORAL.LOG");
        e2e::expect_ran(r, 8);
        EXPECT_LT(took.count(), 1000) << "the signal took " << took.count() << " ms to end the agent";
        lines texts = e2e::records(read_file(run + "/ZEMORAL.LOG"));
        ASSERT_GE(texts.size(), 3u);
        EXPECT_EQ(texts.front(), "Tavelmore 12 Zemoral Agent, version 1.1");
        EXPECT_EQ(lines(texts.end() - 2, texts.end()), (lines{"CTRL/C typed.", "Program Shutdown"}));
    }
}

// A pipe that its reader drains gets today's console records, every one,
// though the writes no longer go through stdio.
TEST_F(Console, PipeThatIsReadGetsTodaysRecords)
{
    std::string run = run_dir("read-pipe", "USERID: joe\nPASSWORD: pw\nHOSTNAME: h\nPERIOD: 0\nVERBOSE: 2\n");
    LoopbackServer server({{"HTTP/1.0 200 OK\r\nContent-Length: 4\r\n\r\ngood"}}, e2e_port);
    ASSERT_TRUE(server.listening()) << "port " << e2e_port << " is taken";
    int console[2];
    ASSERT_EQ(::pipe2(console, O_CLOEXEC), 0);
    std::string shown;
    std::thread reader([&] {
        char buf[512];
        ssize_t n;
        while ((n = ::read(console[0], buf, sizeof buf)) > 0)
            shown.append(buf, static_cast<std::size_t>(n));
    });
    scoped_env env("JOURNAL_STREAM", nullptr);
    pid_t pid = start_agent_with_stdout(run, console[1]);
    ::close(console[1]);
    agent_exit r = wait_agent_process(pid, run, 10000);
    reader.join();
    ::close(console[0]);
    e2e::expect_ran(r, 0);
    std::string log = read_file(run + "/ZEMORAL.LOG");
    EXPECT_GE(split_lines(shown).size(), 15u) << shown;
    e2e::expect_console_mirrors_log(shown, log);
}

// With standard output the journal (JOURNAL_STREAM names its device and
// inode), each record of the run is there whole, without a timestamp, after
// its priority; the listing and the dumps of VERBOSE 2 stay in the file.
// Naming another file, or no such variable, leaves today's console.
TEST_F(Console, JournalGetsWholeRecordsWithTheirPrioritiesAndNothingElse)
{
    const char journal_ini[] = "USERID: joe\nPASSWORD: pw\nHOSTNAME: h\nPERIOD: 0\nVERBOSE: 2\n";
    const struct {
        const char* name;
        const char* stream;  // "console": the console file's own; nullptr: unset
        bool journal;
    } rows[] = {
        {"journal", "console", true},
        {"another file", "other", false},
        {"unset", nullptr, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::string name = std::string("journal-") + row.name;
        std::replace(name.begin(), name.end(), ' ', '-');
        std::string run = run_dir(name, journal_ini);
        write_file(run + "/other", "");
        LoopbackServer server({{"HTTP/1.0 500 Internal Server Error\r\nContent-Length: 5\r\n\r\nbroke"}}, e2e_port);
        ASSERT_TRUE(server.listening()) << "port " << e2e_port << " is taken";
        int out = ::open((run + "/console.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        int other = ::open((run + "/other").c_str(), O_RDONLY | O_CLOEXEC);
        std::string stream = row.stream == nullptr               ? ""
                             : std::string(row.stream) == "other" ? stream_of(other)
                                                                  : stream_of(out);
        ::close(other);
        scoped_env env("JOURNAL_STREAM", row.stream == nullptr ? nullptr : stream.c_str());
        pid_t pid = start_agent_with_stdout(run, out);
        ::close(out);
        agent_exit r = wait_agent_process(pid, run, 10000);
        e2e::expect_ran(r, 8);
        std::string log = read_file(run + "/ZEMORAL.LOG");
        if (!row.journal) {
            e2e::expect_console_mirrors_log(r.console, log);
            continue;
        }
        // The file's records, whole, in order; its dump rows and listing not.
        lines expected;
        for (const std::string& line : split_lines(log)) {
            if (!e2e::is_record(line))
                continue;
            std::string text = line.substr(25);
            const char* priority = text.rfind("*** ERROR", 0) == 0 ? "<3>"
                                   : text == "Tavelmore 12 Zemoral Agent, version 1.1" ||
                                           text == "Normal Program Termination"
                                       ? "<5>"
                                       : "<6>";
            expected.push_back(priority + text);
        }
        ASSERT_NE(log.find("Parsed ZEMORAL.INI Contents:"), std::string::npos) << "no listing to leave out";
        ASSERT_NE(log.find("-----"), std::string::npos) << "no dump to leave out";
        EXPECT_EQ(split_lines(r.console), expected);
        EXPECT_NE(std::find(expected.begin(), expected.end(),
                            "<3>*** ERROR - Update of \"h\" ended with status 500."),
                  expected.end());
    }
}
