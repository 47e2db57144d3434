#include "support/run_agent.h"

#include "support/agent_fixture.h"

#include <chrono>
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

pid_t start_binary_process(const char* binary, const std::string& dir, const std::vector<std::string>& args)
{
    std::string console = dir + "/console.txt";
    std::string errors = dir + "/stderr.txt";
    std::vector<char*> argv = {const_cast<char*>(binary)};
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid != 0)
        return pid;
    // Child: only async-signal-safe calls until exec.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (::chdir(dir.c_str()) != 0)
        ::_exit(127);
    int out = ::open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int in = ::open("/dev/null", O_RDONLY);
    if (out < 0 || err < 0 || in < 0)
        ::_exit(127);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    ::dup2(in, STDIN_FILENO);
    ::execv(binary, argv.data());
    ::_exit(127);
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
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            result.timed_out = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (WIFEXITED(status))
        result.code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.signal = WTERMSIG(status);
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
    for (int waited = 0; waited <= timeout_ms; waited += 10) {
        if (read_file(path).find(text) != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}
