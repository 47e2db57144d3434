// The platform's clock that counts suspend and the main thread's wait for a
// readable descriptor or a deadline, over real pipes.
#include "platform/platform.h"
#include "support/agent_fixture.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The boot-time clock, which goes on while the machine sleeps; the
// monotonic one stops, so a deadline on it would come a night late.
TEST(BootClock, CountsTheKernelsBootTimeMilliseconds)
{
    timespec before{};
    ::clock_gettime(CLOCK_BOOTTIME, &before);
    std::uint64_t ms = control_posix.clock_ms();
    timespec after{};
    ::clock_gettime(CLOCK_BOOTTIME, &after);
    auto to_ms = [](const timespec& t) {
        return static_cast<std::uint64_t>(t.tv_sec) * 1000u + static_cast<std::uint64_t>(t.tv_nsec) / 1000000u;
    };
    EXPECT_GE(ms, to_ms(before));
    EXPECT_LE(ms, to_ms(after));
}

struct timeout_case {
    std::uint64_t now;
    std::uint64_t until;
    int expected;
};

TEST(PollTimeout, LongDeadlinesAreWaitedInStepsThatNeverWrap)
{
    const timeout_case cases[] = {
        {5, WAIT_FOREVER, -1},
        {10, 10, 0},
        {11, 10, 0},
        {0, 1, 1},
        {1000, 1250, 250},
        {0, INT_MAX, INT_MAX},
        {0, static_cast<std::uint64_t>(INT_MAX) + 1, INT_MAX},
        {100, 100 + (1ull << 32) + 5, INT_MAX},  // 32 bits would make it 5 ms
        {0, WAIT_FOREVER - 1, INT_MAX},
        {WAIT_FOREVER - 2, WAIT_FOREVER - 1, 1},
    };
    for (const timeout_case& c : cases)
        EXPECT_EQ(poll_timeout_ms(c.now, c.until), c.expected) << c.now << " to " << c.until;
}

class WaitReadable : public AgentTest {
protected:
    void SetUp() override
    {
        AgentTest::SetUp();
        ASSERT_EQ(::pipe2(fds_, O_CLOEXEC), 0);
    }
    void TearDown() override
    {
        for (int fd : fds_)
            if (fd != -1)
                ::close(fd);
        AgentTest::TearDown();
    }
    int fds_[2] = {-1, -1};
};

TEST_F(WaitReadable, ReturnsWhatEndedIt)
{
    // Each case: what the pipe holds, the deadline from now, and the result.
    struct wait_case {
        const char* name;
        bool data;
        bool writer_closed;
        bool no_descriptor;
        std::int64_t deadline_ms;  // from now; -1: WAIT_FOREVER
        int expected;
    };
    const wait_case cases[] = {
        {"data waiting, no deadline", true, false, false, -1, 1},
        {"data waiting, deadline already passed", true, false, false, -5, 1},
        {"writer gone: the read reports it", false, true, false, -1, 1},
        {"nothing arrives before the deadline", false, false, false, 30, 0},
        {"no descriptor, a deadline", false, false, true, 20, 0},
        {"no descriptor, a deadline already passed", false, false, true, -5, 0},
    };
    for (const wait_case& c : cases) {
        SCOPED_TRACE(c.name);
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        if (c.data) {
            ASSERT_EQ(::write(fds[1], "x", 1), 1);
        }
        if (c.writer_closed) {
            ::close(fds[1]);
            fds[1] = -1;
        }
        std::uint64_t start = control_posix.clock_ms();
        std::uint64_t until = WAIT_FOREVER;
        if (c.deadline_ms == -5)
            until = start - 5;
        else if (c.deadline_ms >= 0)
            until = start + static_cast<std::uint64_t>(c.deadline_ms);
        EXPECT_EQ(control_posix.wait_readable(c.no_descriptor ? -1 : fds[0], until), c.expected);
        if (c.expected == 0) {
            EXPECT_GE(control_posix.clock_ms(), until) << "returned before its deadline";
        }
        for (int fd : fds)
            if (fd != -1)
                ::close(fd);
    }
}

TEST_F(WaitReadable, ADescriptorThatIsNotOpenIsAnErrorNotAWaitWithoutEnd)
{
    int unused = fds_[0];
    ::close(fds_[0]);
    fds_[0] = -1;
    errno = 0;
    EXPECT_EQ(control_posix.wait_readable(unused, WAIT_FOREVER), -1);
    EXPECT_EQ(errno, EBADF);
}

// The system call that thread tid is blocked in, or -1 while it runs.
long blocked_in(long tid)
{
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    std::string first;
    in >> first;
    if (first.empty() || first == "running")
        return -1;
    return std::stol(first);
}

bool in_poll(long tid)
{
    long call = blocked_in(tid);
#ifdef SYS_poll
    if (call == SYS_poll)
        return true;
#endif
    return call == SYS_ppoll;
}

// Polls every millisecond, for five seconds at most.
template <typename Condition>
bool within_five_seconds(Condition condition)
{
    for (int i = 0; i < 5000; i++) {
        if (condition())
            return true;
        timespec ms{0, 1000000L};
        ::nanosleep(&ms, nullptr);
    }
    return condition();
}

std::atomic<int> handled_signals{0};
void count_signal(int)
{
    handled_signals.fetch_add(1);
}

struct waiter {
    std::atomic<long> tid{0};
    std::atomic<int> result{-2};  // -2 while waiting
};

void wait_forever(int fd, waiter* w)
{
    w->tid.store(::syscall(SYS_gettid));
    w->result.store(control_posix.wait_readable(fd, WAIT_FOREVER));
}

TEST_F(WaitReadable, ASignalInTheMiddleOfTheWaitDoesNotEndIt)
{
    struct sigaction action{};
    action.sa_handler = count_signal;  // no SA_RESTART: poll fails with EINTR
    struct sigaction old{};
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &old), 0);
    handled_signals.store(0);
    waiter w;
    std::thread t(wait_forever, fds_[0], &w);
    ASSERT_TRUE(within_five_seconds([&] { return w.tid.load() != 0 && in_poll(w.tid.load()); }));
    for (int i = 1; i <= 3; i++) {
        ::syscall(SYS_tgkill, ::getpid(), w.tid.load(), SIGUSR1);
        ASSERT_TRUE(within_five_seconds([&] { return handled_signals.load() == i; }));
        // Back in the wait, not returned from it.
        ASSERT_TRUE(within_five_seconds([&] { return in_poll(w.tid.load()) || w.result.load() != -2; }));
        ASSERT_EQ(w.result.load(), -2) << "the signal ended the wait";
    }
    ASSERT_EQ(::write(fds_[1], "x", 1), 1);
    ASSERT_TRUE(within_five_seconds([&] { return w.result.load() != -2; }));
    EXPECT_EQ(w.result.load(), 1);
    t.join();
    ::sigaction(SIGUSR1, &old, nullptr);
}

// The fdinfo of each timer descriptor this process holds.
std::vector<std::string> timer_fdinfos()
{
    std::vector<std::string> out;
    DIR* d = ::opendir("/proc/self/fd");
    if (d == nullptr)
        return out;
    while (dirent* e = ::readdir(d)) {
        char target[64] = {};
        std::string link = std::string("/proc/self/fd/") + e->d_name;
        if (::readlink(link.c_str(), target, sizeof target - 1) > 0 && std::string(target) == "anon_inode:[timerfd]") {
            std::ifstream in(std::string("/proc/self/fdinfo/") + e->d_name);
            out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
    }
    ::closedir(d);
    return out;
}

void wait_until(int fd, std::uint64_t until, waiter* w)
{
    w->tid.store(::syscall(SYS_gettid));
    w->result.store(control_posix.wait_readable(fd, until));
}

// poll's own timeout stops while the machine sleeps; a wait with a deadline
// is a timer on the clock that counts suspend, set to the deadline itself
// (so a resume past it ends the wait at once), and poll has no timeout of its
// own (so nothing wakes the agent before it).
TEST_F(WaitReadable, ADeadlineIsATimerOnTheClockThatCountsSuspend)
{
    waiter w;
    std::uint64_t until = control_posix.clock_ms() + 3600000;
    std::thread t(wait_until, fds_[0], until, &w);
    ASSERT_TRUE(within_five_seconds([&] { return w.tid.load() != 0 && in_poll(w.tid.load()); }));
    bool armed = false;
    for (const std::string& info : timer_fdinfos()) {
        // CLOCK_BOOTTIME is 7; an armed timer shows what is left of it.
        if (info.find("clockid: 7\n") == std::string::npos)
            continue;
        std::size_t at = info.find("it_value: (");
        ASSERT_NE(at, std::string::npos) << info;
        long seconds = std::atol(info.c_str() + at + std::strlen("it_value: ("));
        armed = armed || (seconds > 3500 && seconds <= 3600);
    }
    EXPECT_TRUE(armed) << "no boot-time timer set to the deadline";
    std::ifstream stat("/proc/self/task/" + std::to_string(w.tid.load()) + "/syscall");
    std::string call, fds_arg, count_arg, timeout_arg;
    stat >> call >> fds_arg >> count_arg >> timeout_arg;
    // poll's -1, or ppoll's null time-out
    EXPECT_TRUE(timeout_arg == "0xffffffff" || timeout_arg == "0xffffffffffffffff" ||
                (call != std::to_string(SYS_ppoll) ? false : timeout_arg == "0x0"))
        << "poll's own timeout, which stops during a suspend: " << timeout_arg;
    ASSERT_EQ(::write(fds_[1], "x", 1), 1);
    ASSERT_TRUE(within_five_seconds([&] { return w.result.load() != -2; }));
    EXPECT_EQ(w.result.load(), 1);
    t.join();
}

}  // namespace
