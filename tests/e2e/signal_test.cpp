// The five signals end the real binary with exit code 8 and the two shutdown
// records, whether it sleeps between updates or is still starting.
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
#include <initializer_list>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

struct named_signal {
    int number;
    const char* name;
};

// SIGQUIT stands for the break signal, which Linux lacks; a hang-up of the
// terminal counts as a termination.
const named_signal signals[] = {{SIGINT, "SIGINT"},   {SIGTERM, "SIGTERM"}, {SIGQUIT, "SIGQUIT"},
                                {SIGABRT, "SIGABRT"}, {SIGHUP, "SIGHUP"}};

// Whether the process's main thread is in one of the given system calls;
// true as well where /proc cannot tell, so that the test then relies on the
// log alone.
bool main_thread_in(pid_t pid, std::initializer_list<long> calls)
{
    std::string path = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/syscall";
    std::string text = read_file(path);
    if (text.empty())
        return true;
    long number = std::strtol(text.c_str(), nullptr, 10);
    return std::find(calls.begin(), calls.end(), number) != calls.end();
}

bool wait_until_in(pid_t pid, std::initializer_list<long> calls, int timeout_ms)
{
    for (int waited = 0; waited <= timeout_ms; waited += 10) {
        if (main_thread_in(pid, calls))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The log and the console both end with the two shutdown records, and
// nothing claims a normal end.
void expect_shut_down(const agent_exit& r, const std::string& log)
{
    e2e::expect_ran(r, 8);
    std::vector<std::string> texts = e2e::records(log);
    ASSERT_GE(texts.size(), 2u) << log;
    EXPECT_EQ(texts[texts.size() - 2], "CTRL/C typed.");
    EXPECT_EQ(texts[texts.size() - 1], "Program Shutdown");
    std::vector<std::string> shown = e2e::records(r.console);
    ASSERT_GE(shown.size(), 2u) << r.console;
    EXPECT_EQ(shown[shown.size() - 2], "CTRL/C typed.");
    EXPECT_EQ(shown[shown.size() - 1], "Program Shutdown");
    EXPECT_EQ(log.find("Normal Program Termination"), std::string::npos) << log;
    e2e::expect_console_mirrors_log(r.console, log);
}

}  // namespace

class Signals : public AgentTest {};

// Periodic mode: after the first update the agent sleeps an hour; a signal
// ends it at once.
TEST_F(Signals, SignalDuringSleepEndsWithExit8AndShutdownRecords)
{
    // Ending on a signal, the agent does not wait for its Monitor Thread, which
    // ends soon after, as `running` is cleared: ThreadSanitizer reports it as
    // a thread never joined. Only that kind of report is turned off, and only
    // for these runs.
    scoped_env tsan("TSAN_OPTIONS", with_option("TSAN_OPTIONS", "report_thread_leaks=0"));
    for (const named_signal& s : signals) {
        SCOPED_TRACE(s.name);
        std::string run_dir = dir_ + "/" + s.name;
        ASSERT_EQ(::mkdir(run_dir.c_str(), 0700), 0);
        // A body that ends with the connection: its end is the last record
        // before the sleep.
        LoopbackServer server({{"HTTP/1.0 200 OK\r\n\r\ngood 1.1.1.1\n"}}, e2e_port);
        ASSERT_TRUE(server.listening()) << "port " << e2e_port << " is taken";
        write_file(run_dir + "/ZEMORAL.INI", "USERID: joe\nPASSWORD: pw\nHOSTNAME: h\nPERIOD: 1\nVERBOSE: 1\n");

        pid_t pid = start_agent_process(run_dir);
        ASSERT_GT(pid, 0);
        bool exchanged = wait_for_text(run_dir + "/ZEMORAL.LOG", "Zero bytes received in sogetc().", 10000);
        bool sleeping = exchanged && wait_until_in(pid, {SYS_nanosleep, SYS_clock_nanosleep}, 5000);
        if (exchanged && sleeping)
            ::kill(pid, s.number);
        // Without the signal the agent sleeps on, and the time limit ends it.
        agent_exit r = wait_agent_process(pid, run_dir, 10000);
        ASSERT_TRUE(exchanged) << "the exchange never ended; log:\n" << read_file(run_dir + "/ZEMORAL.LOG");
        ASSERT_TRUE(sleeping) << "the agent never went to sleep after the exchange";

        EXPECT_EQ(server.requests().size(), 1u) << "one update before the sleep";
        std::string log = read_file(run_dir + "/ZEMORAL.LOG");
        expect_shut_down(r, log);
        std::vector<std::string> texts = e2e::records(log);
        ASSERT_GE(texts.size(), 4u);
        EXPECT_EQ(texts[texts.size() - 4], "Zero bytes received in sogetc().");
        EXPECT_EQ(texts[texts.size() - 3], "Service answered \"good\" for \"h\": the record now points at 1.1.1.1.")
            << "nothing should happen between the service's answer and the signal";
    }
}

// A signal while start-up is still reading the configuration (here a file
// that takes minutes to read) ends the agent the same way.
TEST_F(Signals, SignalWhileReadingConfigurationEndsWithExit8)
{
    std::string ini = dir_ + "/ZEMORAL.INI";
    ASSERT_TRUE(make_endless_config(ini));
    pid_t pid = start_agent_process(dir_);
    ASSERT_GT(pid, 0);
    // The file is open only inside read_config, past the signal set-up.
    bool reading = wait_until_open(pid, ini, 10000);
    if (reading)
        ::kill(pid, SIGTERM);
    agent_exit r = wait_agent_process(pid, dir_, 10000);
    ASSERT_TRUE(reading) << "the agent never opened ZEMORAL.INI";
    std::string log = log_text();
    expect_shut_down(r, log);
    EXPECT_EQ(strip_timestamps(log), (std::vector<std::string>{"Tavelmore 12 Zemoral Agent, version 1.1",
                                                               "CTRL/C typed.", "Program Shutdown"}));
}

// Fault: the handler runs on a thread of its own while the main thread goes
// on. A signal while the configuration is being read clears `running`; the
// main thread then leaves the reading, reports a missing user id and ends the
// process itself, before the handler has logged anything: the log tells of a
// configuration fault instead of the signal. The agent is kept busy reading
// a file without settings when the signal comes; the window is narrow all the
// same, so the test tries it a number of times.
TEST_F(Signals, SignalWhileConfigurationIsReadIsNotOvertakenByTheMainThread)
{
    // Under ThreadSanitizer every exit would first wait a second for the
    // other threads.
    scoped_env tsan("TSAN_OPTIONS", with_option("TSAN_OPTIONS", "atexit_sleep_ms=0"));
    for (int attempt = 1; attempt <= 40; attempt++) {
        std::string run_dir = dir_ + "/" + std::to_string(attempt);
        ASSERT_EQ(::mkdir(run_dir.c_str(), 0700), 0);
        std::string ini = run_dir + "/ZEMORAL.INI";
        ASSERT_TRUE(make_endless_config(ini));
        pid_t pid = start_agent_process(run_dir);
        ASSERT_GT(pid, 0);
        bool reading = wait_until_open(pid, ini, 10000);
        if (reading)
            ::kill(pid, SIGTERM);
        agent_exit r = wait_agent_process(pid, run_dir, 10000);
        ASSERT_TRUE(reading) << "the agent never opened ZEMORAL.INI";
        std::string log = read_file(run_dir + "/ZEMORAL.LOG");
        std::vector<std::string> texts = e2e::records(log);
        bool shut_down = r.code == 8 && texts.size() >= 2 && texts[texts.size() - 2] == "CTRL/C typed." &&
                         texts.back() == "Program Shutdown";
        ASSERT_TRUE(shut_down) << "attempt " << attempt << ": exit code " << r.code
                               << ", the log should end with the two shutdown records:\n"
                               << log;
        e2e::expect_ran(r, 8);
    }
}
