// Programs that nobody here wrote, started by a test: where one is installed,
// one running in the background for the length of a test, and the wait until
// it listens.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

// Whether CI runs the tests (CI set, and not to 0 or false): a test that
// lacks what it needs fails there instead of skipping.
bool in_ci();

// Skips the test where what it needs is missing, saying why (`why` is
// anything a test's message takes); under CI, which has everything, fails it.
#define REQUIRE_OR_SKIP(met, why)                        \
    do {                                                 \
        if (!(met)) {                                    \
            if (in_ci())                                 \
                FAIL() << why << ", and CI needs it";    \
            GTEST_SKIP() << why;                         \
        }                                                \
    } while (0)

// The program's path on PATH or in the system directories, or "".
std::string find_program(const std::string& name);

// An argument vector for exec, made before fork (a child of a threaded
// program may not allocate); it points into argv, which must outlive it.
std::vector<char*> exec_args(const std::vector<std::string>& argv);
// In a child after fork: signals as a shell leaves them (none blocked, SIGPIPE
// at its default), then args[0] in its place, looked up on PATH where it names
// no directory; exit code 127 where it cannot run.
[[noreturn]] void exec_child(char* const args[]);

// Starts argv[0] with standard input on /dev/null and standard output and
// error appended to the file output; its process, or -1.
pid_t start_program(const std::vector<std::string>& argv, const std::string& output);
// Runs it to its end: its exit code, or -1.
int run_program(const std::vector<std::string>& argv, const std::string& output);

// A program started so for the length of a test: ended with SIGTERM (SIGKILL
// after 3 s) when the object goes.
class Background {
public:
    Background(const std::vector<std::string>& argv, const std::string& output);
    ~Background() { stop(); }
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;
    bool started() const { return pid_ > 0; }
    bool running();  // not yet ended
    // Ends it so now: its status as waitpid gives it, or -1 after SIGKILL or
    // where it was not running.
    int stop();
    // Sends it sig (SIGSTOP, SIGCONT); whether it went.
    bool signal(int sig);

private:
    pid_t pid_ = -1;
};

// Whether something accepts connections on address (IPv4 or IPv6 text) and
// port, polled every 10 ms up to timeout_ms.
bool accepting(const std::string& address, int port, int timeout_ms);
