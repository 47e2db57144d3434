// A periodic agent between two updates costs nothing: the real binary, after
// its first update, neither in main nor in the Monitor Thread wakes up.
#include "support/agent_fixture.h"
#include "support/e2e_checks.h"
#include "support/loopback_server.h"
#include "support/programs.h"
#include "support/run_agent.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <sstream>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

std::string task_file(pid_t pid, long tid, const char* name)
{
    return read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/" + name);
}

// The process's threads, oldest first: thread identifiers grow as threads
// are made, and the Monitor Thread is the agent's last.
std::vector<long> threads_of(pid_t pid)
{
    std::vector<long> tids;
    if (DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str())) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.')
                tids.push_back(std::strtol(e->d_name, nullptr, 10));
        ::closedir(d);
    }
    std::sort(tids.begin(), tids.end());
    return tids;
}

// The system call a thread is blocked in and its arguments, as /proc shows
// them ("202 0x... 0x189 0x0 0x0 ..."); empty where it cannot tell.
std::vector<std::string> blocked_in(pid_t pid, long tid)
{
    std::istringstream in(task_file(pid, tid, "syscall"));
    std::vector<std::string> fields;
    for (std::string f; in >> f;)
        fields.push_back(f);
    return fields;
}

bool sleeping(const std::vector<std::string>& call)
{
    return !call.empty() && (call[0] == std::to_string(SYS_nanosleep) || call[0] == std::to_string(SYS_clock_nanosleep));
}

// A futex wait whose fourth argument, the time limit, is none.
bool waiting_without_limit(const std::vector<std::string>& call)
{
    return call.size() >= 5 && call[0] == std::to_string(SYS_futex) && call[4] == "0x0";
}

long voluntary_switches(pid_t pid, long tid)
{
    std::istringstream in(task_file(pid, tid, "status"));
    for (std::string line; std::getline(in, line);)
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
            return std::strtol(line.c_str() + 24, nullptr, 10);
    return -1;
}

class IdleAgent : public AgentTest {};

TEST_F(IdleAgent, NeitherMainNorTheMonitorThreadWakesBetweenUpdates)
{
    LoopbackServer server({{"HTTP/1.0 200 OK\r\n\r\ngood 1.1.1.1\n"}}, e2e_port);
    ASSERT_TRUE(server.listening()) << "port " << e2e_port << " is taken";
    write_file(dir_ + "/ZEMORAL.INI", "USERID: joe\nPASSWORD: pw\nHOSTNAME: h\nPERIOD: 1\nVERBOSE: 1\n");
    pid_t pid = start_agent_process(dir_);
    ASSERT_GT(pid, 0);
    struct killer {
        pid_t pid;
        ~killer()
        {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } end_of_test{pid};

    ASSERT_TRUE(wait_for_text(dir_ + "/ZEMORAL.LOG", "Zero bytes received in sogetc().", 10000))
        << "the first update never ended; log:\n" << log_text();
    // Main sleeps its hour; the Monitor Thread has counted the exchange's
    // last second and waits for the next exchange.
    std::vector<long> tids;
    bool quiet = false;
    bool readable = true;
    for (auto until = clock_type::now() + std::chrono::seconds(5); !quiet && clock_type::now() < until;) {
        tids = threads_of(pid);
        if (tids.size() >= 3) {
            std::vector<std::string> main_call = blocked_in(pid, pid);
            std::vector<std::string> monitor_call = blocked_in(pid, tids.back());
            readable = !main_call.empty() && !monitor_call.empty();
            quiet = sleeping(main_call) && waiting_without_limit(monitor_call);
        }
        if (!quiet)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    REQUIRE_OR_SKIP(readable, "/proc does not show which system call each thread of the agent is in");
    ASSERT_TRUE(quiet) << "main never slept, or the Monitor Thread never waited without a time limit";

    long monitor = tids.back();
    long main_before = voluntary_switches(pid, pid);
    long monitor_before = voluntary_switches(pid, monitor);
    ASSERT_GE(main_before, 0);
    ASSERT_GE(monitor_before, 0);
    std::this_thread::sleep_for(std::chrono::seconds(3));  // the window measured, three of the old ticks
    EXPECT_EQ(voluntary_switches(pid, pid) - main_before, 0) << "main woke while it slept";
    EXPECT_EQ(voluntary_switches(pid, monitor) - monitor_before, 0) << "the Monitor Thread woke with nothing to count";
    EXPECT_EQ(e2e::records(log_text()).back(), "Service answered \"good\" for \"h\": the record now points at 1.1.1.1.")
        << "nothing is logged between two updates";
    EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
