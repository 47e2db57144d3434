/*
 * Finds installed programs, starts them with their output appended to a file, and either waits for
 * them or leaves them to a Background object. The argument vector is built before fork, so the
 * child only has descriptors and signals to set up before exec. Background keeps its whole state
 * in pid_: above 0 there is a child still to reap, and stop() and running() set it to -1 once they
 * have reaped it, so that no later signal goes to a process number the system has given out again.
 */
#include "support/programs.h"

#include "support/loopback_server.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

bool in_ci()
{
    const char* ci = std::getenv("CI");
    return ci != nullptr && *ci != '\0' && std::string(ci) != "0" && std::string(ci) != "false";
}

std::string find_program(const std::string& name)
{
    const char* path = std::getenv("PATH");
    std::string dirs = std::string(path ? path : "") + ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
    std::size_t at = 0;
    while (at <= dirs.size()) {
        std::size_t colon = dirs.find(':', at);
        std::string dir = dirs.substr(at, colon == std::string::npos ? std::string::npos : colon - at);
        // Going one past the end after the last entry stops the loop: for "/a:/b", of size 5, at
        // is 0, then 3, then 6.
        at = colon == std::string::npos ? dirs.size() + 1 : colon + 1;
        if (dir.empty())
            continue;
        std::string candidate = dir + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return "";
}

std::vector<char*> exec_args(const std::vector<std::string>& argv)
{
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    return args;
}

void exec_child(char* const args[])
{
    // Only async-signal-safe calls from here on.
    sigset_t none;
    // The signal mask and ignored signals survive exec, so what the test program blocks or ignores
    // would otherwise pass on to the program started.
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &default_action, nullptr);
    ::execvp(args[0], args);
    ::_exit(127);
}

pid_t start_program(const std::vector<std::string>& argv, const std::string& output)
{
    std::vector<char*> args = exec_args(argv);
    pid_t pid = ::fork();
    // Both the parent and a failed fork leave here, with the child's number or -1.
    if (pid != 0)
        return pid;
    int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    int in = ::open("/dev/null", O_RDONLY);
    if (out < 0 || in < 0)
        ::_exit(127);
    ::dup2(in, STDIN_FILENO);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
    exec_child(args.data());
}

int run_program(const std::vector<std::string>& argv, const std::string& output)
{
    int status = 0;
    pid_t pid = start_program(argv, output);
    // A program ended by a signal gives -1 as well, while 127 can also mean that the child could
    // not open its files or run the program.
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

Background::Background(const std::vector<std::string>& argv, const std::string& output)
    : pid_(start_program(argv, output))
{
}

int Background::stop()
{
    if (pid_ <= 0)
        return -1;
    ::kill(pid_, SIGTERM);
    ::kill(pid_, SIGCONT);  // a stopped one takes its SIGTERM only once it goes on
    int status = -1;
    for (int i = 0; i < 300; i++) {
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return status;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return -1;
}

bool Background::signal(int sig)
{
    return pid_ > 0 && ::kill(pid_, sig) == 0;
}

bool Background::running()
{
    if (pid_ <= 0)
        return false;
    // A child found ended is reaped here and its status dropped, so a stop() after that returns
    // -1.
    if (::waitpid(pid_, nullptr, WNOHANG) != pid_)
        return true;
    pid_ = -1;
    return false;
}

bool accepting(const std::string& address, int port, int timeout_ms)
{
    // Only the sleeps are counted, not the time spent connecting, and a timeout of 0 still tries
    // once.
    for (int waited = 0; waited <= timeout_ms; waited += 10) {
        int fd = connect_to(address.c_str(), port);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}
