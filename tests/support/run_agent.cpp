/*
 * Starts a binary in a given directory with chosen standard descriptors, waits for it under a
 * deadline and gathers its exit status and output files. The start functions all end in
 * start_binary_with_descriptors(), which forks, changes directory and execs; wait_agent_process()
 * then reaps the child and reads console.txt and stderr.txt from the same directory. The polling
 * helpers reread a whole file each round, and scoped_env changes the environment that children
 * started later inherit.
 */
#include "support/run_agent.h"

#include "support/agent_fixture.h"
#include "support/programs.h"

#include <chrono>
#include <cstdlib>
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

const char* const e2e_binary = ZEMORAL_E2E_BINARY;
const int e2e_port = ZEMORAL_E2E_PORT;

pid_t start_agent_process(const std::string& dir, const std::vector<std::string>& args)
{
    return start_binary_process(e2e_binary, dir, args);
}

// Standard input on /dev/null, output on out, error to dir/stderr.txt.
static pid_t start_binary_with_stdout(const char* binary, const std::string& dir, int out,
                                      const std::vector<std::string>& args)
{
    int fds[3] = {::open("/dev/null", O_RDONLY | O_CLOEXEC), out,
                  ::open((dir + "/stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
    pid_t pid = fds[0] < 0 || fds[1] < 0 || fds[2] < 0 ? -1 : start_binary_with_descriptors(binary, dir, fds, args);
    // The output descriptor at index 1 is left out because it belongs to the caller; the child
    // holds its own copies by now.
    for (int fd : {fds[0], fds[2]})
        if (fd >= 0)
            ::close(fd);
    return pid;
}

pid_t start_binary_process(const char* binary, const std::string& dir, const std::vector<std::string>& args)
{
    // Truncating keeps the output of an earlier run in the same directory out of this one's
    // result.
    int out = ::open((dir + "/console.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_t pid = start_binary_with_stdout(binary, dir, out, args);
    if (out >= 0)
        ::close(out);
    return pid;
}

pid_t start_agent_with_stdout(const std::string& dir, int out)
{
    return start_binary_with_stdout(e2e_binary, dir, out, {});
}

pid_t start_agent_with_descriptors(const std::string& dir, const int (&fds)[3], const std::vector<std::string>& args)
{
    return start_binary_with_descriptors(e2e_binary, dir, fds, args);
}

pid_t start_binary_with_descriptors(const char* binary, const std::string& dir, const int (&fds)[3],
                                    const std::vector<std::string>& args)
{
    std::vector<std::string> words = {binary};
    words.insert(words.end(), args.begin(), args.end());
    // The pointers in argv lead into words, which therefore has to stay unchanged until the child
    // has called exec.
    std::vector<char*> argv = exec_args(words);
    pid_t pid = ::fork();
    if (pid != 0)
        return pid;
    // Child: only async-signal-safe calls until exec.
    if (::chdir(dir.c_str()) != 0)
        ::_exit(127);
    // Moved above 2 first, so that no dup2 below overwrites one still needed.
    int moved[3];
    // With fds {1, 0, 2}, a direct dup2(1, 0) would destroy the descriptor that 1 needs next. The
    // copies are numbered 10 or higher and close themselves at exec.
    for (int i = 0; i < 3; i++)
        moved[i] = fds[i] < 0 ? -1 : ::fcntl(fds[i], F_DUPFD_CLOEXEC, 10);
    // dup2 clears the close-on-exec flag on its target, so 0 to 2 stay open in the new program
    // although their sources do not.
    for (int i = 0; i < 3; i++) {
        if (moved[i] < 0)
            ::close(i);
        else
            ::dup2(moved[i], i);
    }
    exec_child(argv.data());
}

agent_exit wait_agent_process(pid_t pid, const std::string& dir, int timeout_ms)
{
    agent_exit result;
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid)
            break;
        // Tested after waitpid, so a process that has already ended is reported as ended even when
        // the deadline has passed, and a timeout of 0 still looks once.
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            // The status now comes from the second waitpid, so a killed process normally shows
            // SIGKILL in signal as well as timed_out.
            result.timed_out = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (WIFEXITED(status))
        result.code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.signal = WTERMSIG(status);
    // Read only after the process has been reaped, when everything it wrote is in the files.
    result.console = read_file(dir + "/console.txt");
    result.errors = read_file(dir + "/stderr.txt");
    return result;
}

agent_exit run_agent(const std::string& dir, int timeout_ms, const std::vector<std::string>& args)
{
    return wait_agent_process(start_agent_process(dir, args), dir, timeout_ms);
}

agent_exit run_binary(const char* binary, const std::string& dir, int timeout_ms)
{
    return wait_agent_process(start_binary_process(binary, dir), dir, timeout_ms);
}

bool wait_for_text(const std::string& path, const std::string& text, int timeout_ms)
{
    // A timeout of 25 gives three reads, at 0, 10 and 20 ms of waiting; a timeout of 0 gives one.
    for (int waited = 0; waited <= timeout_ms; waited += 10) {
        if (read_file(path).find(text) != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

std::vector<std::string> wait_for_lines(const std::string& path, std::size_t n, int timeout_ms)
{
    std::vector<std::string> lines = split_lines(read_file(path));
    // The file was read once before the loop, so a timeout of 0 returns what is there. More than n
    // lines may come back.
    for (int waited = 0; lines.size() < n && waited < timeout_ms; waited += 10) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        lines = split_lines(read_file(path));
    }
    return lines;
}

std::string with_option(const char* variable, const char* option)
{
    const char* old = std::getenv(variable);
    // With "a=1" already set, the option "b=2" gives "a=1:b=2"; an unset or empty variable gives
    // "b=2" without a leading colon.
    return (old != nullptr && *old != '\0' ? std::string(old) + ":" : std::string()) + option;
}

// Only the pointer to the name is kept, for the destructor, so the name must outlive the object; a
// string literal does.
scoped_env::scoped_env(const char* name, const std::string& value) : name_(name)
{
    if (const char* old = std::getenv(name)) {
        had_ = true;
        // The old value is copied because setenv may invalidate what getenv returned.
        old_ = old;
    }
    ::setenv(name, value.c_str(), 1);
}

// A string literal as value selects this overload, since it needs no conversion to std::string.
scoped_env::scoped_env(const char* name, const char* value) : name_(name)
{
    if (const char* old = std::getenv(name)) {
        had_ = true;
        old_ = old;
    }
    if (value != nullptr)
        ::setenv(name, value, 1);
    else
        ::unsetenv(name);
}

scoped_env::~scoped_env()
{
    // had_ tells a variable that was set but empty from one that was not set, so each is put back
    // as it was. Nested scopes on one name unwind correctly because they are destroyed in reverse
    // order.
    if (had_)
        ::setenv(name_, old_.c_str(), 1);
    else
        ::unsetenv(name_);
}
