// Runs the real agent binary in a directory, under an outer time limit.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

// The agent built for the loopback peer, and the port it connects to.
extern const char* const e2e_binary;
extern const int e2e_port;

struct agent_exit {
    int code = -1;         // exit code, or -1 when it did not exit normally
    int signal = 0;        // the signal that ended it, if one did
    bool timed_out = false;  // killed after the time limit
    std::string console;   // everything it wrote to standard output
    std::string errors;    // everything it wrote to standard error (sanitizer reports)
};

// Starts the agent in dir with the given arguments; its standard output goes
// to dir/console.txt and its standard error to dir/stderr.txt.
pid_t start_agent_process(const std::string& dir, const std::vector<std::string>& args = {});
// Starts the agent in dir with descriptor i on fds[i], or closed where fds[i]
// is -1; SIGPIPE at its default, as a shell leaves it.
pid_t start_agent_with_descriptors(const std::string& dir, const int (&fds)[3],
                                   const std::vector<std::string>& args = {});
// Starts the agent in dir as start_agent_process does, but with standard
// output on out, which stays the caller's to close.
pid_t start_agent_with_stdout(const std::string& dir, int out);
// Waits for it at most timeout_ms, then kills it.
agent_exit wait_agent_process(pid_t pid, const std::string& dir, int timeout_ms);
agent_exit run_agent(const std::string& dir, int timeout_ms, const std::vector<std::string>& args = {});
// The same for another build of the agent.
pid_t start_binary_process(const char* binary, const std::string& dir, const std::vector<std::string>& args = {});
pid_t start_binary_with_descriptors(const char* binary, const std::string& dir, const int (&fds)[3],
                                    const std::vector<std::string>& args = {});
agent_exit run_binary(const char* binary, const std::string& dir, int timeout_ms);
// Waits until the file holds text (polled every 10 ms); false on time-out.
bool wait_for_text(const std::string& path, const std::string& text, int timeout_ms);
// The file's lines once it holds n of them (polled every 10 ms), or those it
// holds at time-out.
std::vector<std::string> wait_for_lines(const std::string& path, std::size_t n, int timeout_ms);

// The environment variable's value with one more option after a colon
// (TSAN_OPTIONS), so that what was asked of the agents before still holds.
std::string with_option(const char* variable, const char* option);

// Sets an environment variable for the agents started while it lives.
class scoped_env {
public:
    scoped_env(const char* name, const std::string& value);
    // nullptr: the variable is unset for the scope.
    scoped_env(const char* name, const char* value);
    ~scoped_env();
    scoped_env(const scoped_env&) = delete;
    scoped_env& operator=(const scoped_env&) = delete;

private:
    const char* name_;
    bool had_ = false;
    std::string old_;
};
