// The watchdog of the real binary while its console is blocked: standard
// output into a pipe that nobody drains must not delay the cancel.
#include "support/agent_fixture.h"
#include "support/loopback_server.h"
#include "support/run_agent.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using clock_type = std::chrono::steady_clock;

// The reading end of a pipe that the test drains only while `draining` is set.
class console_pipe {
public:
    explicit console_pipe(const std::string& path)
    {
        ok_ = ::mkfifo(path.c_str(), 0600) == 0;
        reader_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        filler_ = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        thread_ = std::thread([this] { drain(); });
    }
    ~console_pipe()
    {
        stop_.store(true);
        thread_.join();
        ::close(filler_);
        ::close(reader_);
    }
    bool ok() const { return ok_ && reader_ >= 0 && filler_ >= 0; }
    // Stops draining and fills what is left of the pipe: the next write blocks.
    void block()
    {
        draining_.store(false);
        while (busy_.load())
            std::this_thread::yield();
        char junk[512] = {};
        while (::write(filler_, junk, sizeof junk) > 0 || errno == EINTR) {
        }
        char one = 0;
        while (::write(filler_, &one, 1) > 0) {
        }
    }
    void resume() { draining_.store(true); }
    std::string text()
    {
        std::lock_guard hold(lock_);
        return text_;
    }

private:
    void drain()
    {
        while (!stop_.load()) {
            busy_.store(draining_.load());
            if (!busy_.load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                continue;
            }
            pollfd p{reader_, POLLIN, 0};
            if (::poll(&p, 1, 2) == 1) {
                char buf[4096];
                ssize_t n = ::read(reader_, buf, sizeof buf);
                if (n > 0) {
                    std::lock_guard hold(lock_);
                    text_.append(buf, static_cast<std::size_t>(n));
                }
            }
            busy_.store(false);
        }
    }
    bool ok_ = false;
    int reader_ = -1;
    int filler_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<bool> draining_{true};
    std::atomic<bool> busy_{false};
    std::mutex lock_;
    std::string text_;
    std::thread thread_;
};

class WatchdogE2E : public AgentTest {};

TEST_F(WatchdogE2E, HungReceiveIsCancelledOnTimeWhileTheConsoleIsBlocked)
{
    LoopbackServer server({{"", scripted_reply::HANG, 0, true}}, e2e_port);
    ASSERT_TRUE(server.listening());
    write_file(dir_ + "/ZEMORAL.INI", "USERID: joe\nPASSWORD: pw\nHOSTNAME: h\nVERBOSE: 1\nPERIOD: 0\n");
    console_pipe console(dir_ + "/console.txt");
    ASSERT_TRUE(console.ok());
    pid_t pid = start_agent_process(dir_);
    ASSERT_GT(pid, 0);

    // The request's last line is on the console: main is about to arm its
    // receive, and from now on every console write would block.
    auto until = clock_type::now() + std::chrono::seconds(10);
    while (console.text().find("CHDR> \n") == std::string::npos && clock_type::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_NE(console.text().find("CHDR> \n"), std::string::npos) << "the request was never sent";
    console.block();
    auto armed = clock_type::now();

    const std::string log_path = dir_ + "/ZEMORAL.LOG";
    bool timed_out = wait_for_text(log_path, "*** ERROR - Timed out operation on socket", 33000);
    double after = std::chrono::duration<double>(clock_type::now() - armed).count();
    bool failed = wait_for_text(log_path, "*** ERROR 10004 in sogetc() reading socket", 1000);
    console.resume();
    // Not wait_agent_process: it would read the pipe to an end that never comes.
    int status = -1;
    for (int waited_ms = 0; waited_ms < 10000 && ::waitpid(pid, &status, WNOHANG) == 0; waited_ms += 5)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (::waitpid(pid, nullptr, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }

    EXPECT_TRUE(timed_out) << "no time-out within 33 s of arming while the console was blocked";
    EXPECT_GE(after, 28.0);
    EXPECT_LE(after, 32.5);
    EXPECT_TRUE(failed) << "the receive did not fail with the cancel";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 8) << "a failed update, status " << status;
    EXPECT_NE(console.text().find("Normal Program Termination"), std::string::npos);
}

}  // namespace
