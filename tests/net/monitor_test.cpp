// The Monitor Thread: tick by tick over a fake cancel, then for real against a
// receive and a connect that never end by themselves.
#include "state/state.h"
#include "diag/diag.h"
#include "net/net.h"
#include "platform/platform.h"
#include "support/agent_fixture.h"
#include "support/fake_stack.h"
#include "support/loopback_server.h"
#include "support/monitor_run.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace {

using lines = std::vector<std::string>;
using clock_type = std::chrono::steady_clock;

std::string countdown_line(int left, int s)
{
    return std::to_string(left) + " seconds remaining for socket " + std::to_string(s) + ".";
}

std::string timeout_line(int s)
{
    return "*** ERROR - Timed out operation on socket " + std::to_string(s) + ".";
}

class MonitorTick : public AgentTest {
protected:
    void SetUp() override
    {
        AgentTest::SetUp();
        fake.install();
        open_test_log();
        agent.verbose.store(1);
        agent.sock.store(42);
    }
    lines log() { return log_transcript(log_text()); }

    FakeStack fake;
};

TEST_F(MonitorTick, IdleTickDoesNothing)
{
    monitor_tick();
    EXPECT_EQ(agent.countdown.load(), 0u);
    EXPECT_EQ(log(), lines{});
    EXPECT_EQ(fake.calls.so_cancel, 0);
}

TEST_F(MonitorTick, ThirtyTicksCountDownThenCancelOnce)
{
    agent.countdown.store(30);
    lines expected;
    for (int left = 29; left >= 0; left--) {
        monitor_tick();
        ASSERT_EQ(agent.countdown.load(), static_cast<std::uint32_t>(left));
        expected.push_back(countdown_line(left, 42));
        if (left > 0) {
            EXPECT_EQ(fake.calls.so_cancel, 0) << "cancelled with " << left << " seconds left";
        }
    }
    expected.push_back(timeout_line(42));
    EXPECT_EQ(log(), expected);
    EXPECT_EQ(fake.cancelled, std::vector<int>{42});

    for (int i = 0; i < 5; i++)
        monitor_tick();
    EXPECT_EQ(agent.countdown.load(), 0u) << "one time-out must be reported once";
    EXPECT_EQ(fake.cancelled, std::vector<int>{42});
    EXPECT_EQ(log().size(), expected.size());
}

TEST_F(MonitorTick, OnlyTheTimeOutShowsAtVerboseZero)
{
    agent.verbose.store(0);
    agent.countdown.store(30);
    for (int i = 0; i < 30; i++)
        monitor_tick();
    EXPECT_EQ(log(), lines{timeout_line(42)});
}

// The cancelled call returns at once and its thread closes the socket; the
// time-out line must still name the socket that timed out.
TEST_F(MonitorTick, TimeOutLineNamesTheSocketClosedRightAfterTheCancel)
{
    agent.countdown.store(1);
    fake.on_cancel = [](int) { agent.sock.store(-1); };
    monitor_tick();
    EXPECT_EQ(fake.cancelled, std::vector<int>{42});
    EXPECT_EQ(log(), (lines{countdown_line(0, 42), timeout_line(42)}));
}

// The cancelled call logs its failure on its own thread as soon as it
// returns; the time-out that caused it must come first.
TEST_F(MonitorTick, TimeOutLineComesBeforeTheCancelledCallsFailure)
{
    agent.countdown.store(1);
    std::thread main_thread;
    fake.on_cancel = [&](int s) {
        main_thread = std::thread([s] {
            log_message(0, ("*** ERROR 10004 in sogetc() reading socket " + std::to_string(s) + ".").c_str());
        });
    };
    monitor_tick();
    main_thread.join();
    EXPECT_EQ(log(), (lines{countdown_line(0, 42), timeout_line(42), "*** ERROR 10004 in sogetc() reading socket 42."}));
}

// ---- a call that ends by itself just as its seconds run out ---------------

// Main's receive over a fake whose cancel sticks as the real one does, and a
// ticker that runs the thirty ticks of the watchdog as soon as it is armed.
class MonitorLastInstant : public MonitorTick {
protected:
    void SetUp() override
    {
        MonitorTick::SetUp();
        fake.cancel_sticks = true;
        fake.reuse_handles = true;
        agent.sock.store(tcpip.socket(AF_INET_, SOCK_STREAM_, 0));
        start_exchange("127.0.0.1");
    }
    void TearDown() override
    {
        if (ticker_.joinable())
            ticker_.join();
        MonitorTick::TearDown();
    }
    void tick_when_armed()
    {
        ticker_ = std::thread([] {
            while (agent.countdown.load() == 0)
                std::this_thread::yield();
            for (std::uint32_t i = 0; i < SOCKET_TIMEOUT_S; i++)
                monitor_tick();
        });
    }
    std::thread ticker_;
};

TEST_F(MonitorLastInstant, CallEndingAsItsTimeRunsOutLeavesNoCancelForTheNextCall)
{
    fake.reply_chunks({"a", "b"});
    fake.recv_waits(1);
    fake.on_cancel = [this](int) { fake.release_recv(); };  // the data came as the watchdog struck
    tick_when_armed();
    EXPECT_EQ(sogetc(), 'a');
    ticker_.join();
    EXPECT_EQ(sogetc(), 'b') << "the next receive met the cancel of the one before";
    EXPECT_EQ(fake.cancelled, std::vector<int>{42});
    EXPECT_EQ(log().back(), timeout_line(42));
}

TEST_F(MonitorLastInstant, LateCancelNeverReachesTheConnectionThatReusesTheNumber)
{
    fake.reply_chunks({"a", "b"});
    fake.recv_waits(1);
    std::atomic<bool> reopened{false};
    fake.on_cancel = [&](int) {
        fake.release_recv();
        // The cancel lands only once main has closed and opened the next
        // connection, or after two seconds if main cannot get that far.
        auto until = clock_type::now() + std::chrono::seconds(2);
        while (!reopened.load() && clock_type::now() < until)
            std::this_thread::yield();
    };
    tick_when_armed();
    EXPECT_EQ(sogetc(), 'a');
    tcpip.soclose(agent.sock.load());
    agent.sock.store(tcpip.socket(AF_INET_, SOCK_STREAM_, 0));
    ASSERT_EQ(agent.sock.load(), 42) << "the number is reused";
    reopened.store(true);
    ticker_.join();
    EXPECT_FALSE(fake.cancel_holds(42)) << "the old connection's cancel landed on the new one";
    agent.rx_pos = agent.rx_len = 0;
    EXPECT_EQ(sogetc(), 'b') << "the new connection met the old one's cancel";
}

// ---- the exchange's bound ---------------------------------------------------

// A peer that sends one byte every 20 seconds, each inside the watchdog: the
// sixth receive is armed with the 20 seconds left of the exchange's 120.
TEST_F(MonitorLastInstant, TrickleIsEndedWhenTheExchangeRunsPastItsBound)
{
    agent.verbose.store(0);
    fake.reply(std::string(200, 'x'), std::vector<std::size_t>(200, 1));
    fake.on_recv = [] {
        for (int i = 0; i < 20; i++)
            monitor_tick();
    };
    int got = 0;
    while (sogetc() != -1)
        got++;
    EXPECT_EQ(got, 5);
    EXPECT_EQ(fake.countdown_seen, (std::vector<std::uint32_t>{30, 30, 30, 30, 30, 20}));
    EXPECT_EQ(log(), (lines{timeout_line(42), "*** ERROR - Exchange with \"127.0.0.1\" took longer than 120 seconds.",
                            "*** ERROR 10004 in sogetc() reading socket 42."}));
    EXPECT_EQ(agent.sock.load(), -1);
}

TEST_F(MonitorLastInstant, ExchangeOutOfTimeBetweenCallsFailsItsNextCallAtOnce)
{
    agent.verbose.store(0);
    fake.reply("abc");
    for (std::uint32_t i = 0; i < EXCHANGE_TIMEOUT_S; i++)
        monitor_tick();  // main busy elsewhere, nothing armed
    EXPECT_EQ(sogetc(), -1);
    EXPECT_EQ(log(), (lines{"*** ERROR - Exchange with \"127.0.0.1\" took longer than 120 seconds.",
                            "*** ERROR 10004 in sogetc() reading socket 42."}));
}

// The overrun line names the exchange's host as it was when the exchange
// began, though the buffer the caller named it from is gone since.
TEST_F(MonitorLastInstant, OverrunLineNamesTheHostGivenAtTheStartWhateverBecameOfItsBuffer)
{
    agent.verbose.store(0);
    fake.reply("abc");
    const char name[] = "check.example.net";
    auto buffer = std::make_unique<char[]>(sizeof name);
    std::memcpy(buffer.get(), name, sizeof name);
    start_exchange(buffer.get());
    std::memset(buffer.get(), 'X', sizeof name - 1);
    buffer.reset();
    for (std::uint32_t i = 0; i < EXCHANGE_TIMEOUT_S; i++)
        monitor_tick();
    EXPECT_EQ(sogetc(), -1);
    EXPECT_EQ(log(), (lines{"*** ERROR - Exchange with \"check.example.net\" took longer than 120 seconds.",
                            "*** ERROR 10004 in sogetc() reading socket 42."}));
}

// A 30 (arm) or 0 (disarm) that the main thread stores while a tick is between
// its read and its decrement must survive that tick. The window is hit by
// chance, many times over; the checks hold whatever the interleaving.
std::atomic<int> race_cancels{0};
int count_cancel(int)
{
    race_cancels.fetch_add(1);
    return 0;
}

TEST(MonitorRace, StoreByMainThreadDuringATickWins)
{
    reset_agent_state();
    agent.verbose.store(-1);  // nothing logged: ticks as fast as they go
    agent.sock.store(42);
    tcpip.so_cancel = count_cancel;
    std::atomic<bool> stop{false};
    std::atomic<long> ticks{0};
    std::thread ticker([&] {
        while (!stop.load()) {
            monitor_tick();
            ticks.fetch_add(1);
        }
    });
    auto wait_ticks = [&](long target) {
        auto deadline = clock_type::now() + std::chrono::seconds(5);
        while (ticks.load() < target && clock_type::now() < deadline)
            std::this_thread::yield();
    };

    int failures = 0;
    for (int i = 0; i < 4000 && failures < 5; i++) {
        std::uint32_t earlier = 10 + static_cast<std::uint32_t>(i % 13);  // a count in progress
        std::uint32_t stored = (i % 2) ? SOCKET_TIMEOUT_S : 0;
        agent.countdown.store(earlier);
        // Store while the ticker is busy decrementing that count.
        auto deadline = clock_type::now() + std::chrono::seconds(5);
        while (agent.countdown.load() >= earlier && clock_type::now() < deadline) {
        }
        long t0 = ticks.load();
        agent.countdown.store(stored);
        wait_ticks(t0 + 3);
        std::uint32_t now = agent.countdown.load();
        long t1 = ticks.load();
        if (stored == 0) {
            if (now != 0) {
                ADD_FAILURE() << "a disarm was undone: countdown " << now << " after storing 0";
                failures++;
            }
        } else {
            // Each tick since the store takes at most one second off (one more
            // for a tick that had decremented but not yet counted itself).
            long lowest = static_cast<long>(SOCKET_TIMEOUT_S) - (t1 - t0) - 1;
            if (static_cast<long>(now) < lowest) {
                ADD_FAILURE() << "an arm was undone: countdown " << now << " only " << (t1 - t0)
                              << " ticks after storing 30";
                failures++;
            }
        }
    }
    stop.store(true);
    ticker.join();
    reset_agent_state();
    tcpip = tcpip_posix;
}

// ---- the thread body ------------------------------------------------------

std::vector<std::uint32_t> sleeps;
int stop_after_sleeps = 0;
void counting_sleep(std::uint32_t ms)
{
    sleeps.push_back(ms);
    if (static_cast<int>(sleeps.size()) >= stop_after_sleeps)
        agent.running.store(0);
}

TEST_F(MonitorTick, ThreadEndsWithoutATickWhenNotRunning)
{
    sleeps.clear();
    stop_after_sleeps = 1;
    control.wait_stop_event = counting_sleep;
    agent.running.store(0);
    agent.countdown.store(30);
    monitor_thread(nullptr);
    EXPECT_EQ(sleeps.size(), 0u);
    EXPECT_EQ(agent.countdown.load(), 30u) << "no tick may run";
    EXPECT_EQ(log(), lines{});
}

TEST_F(MonitorTick, ThreadTicksOncePerSecondWhileRunning)
{
    sleeps.clear();
    stop_after_sleeps = 3;
    control.wait_stop_event = counting_sleep;
    agent.countdown.store(30);
    monitor_thread(nullptr);
    EXPECT_EQ(sleeps, (std::vector<std::uint32_t>{1000, 1000, 1000}));
    EXPECT_EQ(agent.countdown.load(), 27u);
    EXPECT_EQ(log(), (lines{countdown_line(29, 42), countdown_line(28, 42), countdown_line(27, 42)}));
}

// ---- the wait between exchanges ---------------------------------------------

// The thread's two waits in the test's hands: a pause lasts until the test
// lets its second pass or the stop event comes; the wait for an exchange until
// a post. The real posts are replaced as well, so that both meet these waits.
class ScriptedWaits {
public:
    // Run once on the thread as it enters its next wait for an exchange,
    // before it waits: what main does after the thread looked.
    std::function<void()> before_wait;

    void install()
    {
        current_ = this;
        control.wait_stop_event = pause;
        control.post_stop_event = post_stop;
        control.wait_wake_event = wait;
        control.post_wake_event = post_wake;
    }
    void pass_second()
    {
        std::lock_guard hold(lock_);
        seconds_++;
        changed_.notify_all();
    }
    // Waits (five seconds at most) until the thread, with `waits` waits for an
    // exchange and `pauses` pauses begun, is in the one that it began last.
    bool reach(int waits, int pauses)
    {
        std::unique_lock hold(lock_);
        return changed_.wait_for(hold, std::chrono::seconds(5), [&] {
            return waits_ == waits && pauses_ == pauses && (in_wait_ || in_pause_);
        });
    }
    int waits()
    {
        std::lock_guard hold(lock_);
        return waits_;
    }
    int pauses()
    {
        std::lock_guard hold(lock_);
        return pauses_;
    }
    // The pauses asked for, and the count as each began.
    std::vector<std::uint32_t> pause_ms()
    {
        std::lock_guard hold(lock_);
        return pause_ms_;
    }

private:
    static void pause(std::uint32_t ms)
    {
        ScriptedWaits& w = *current_;
        std::unique_lock hold(w.lock_);
        w.pauses_++;
        w.pause_ms_.push_back(ms);
        w.in_pause_ = true;
        w.changed_.notify_all();
        w.changed_.wait(hold, [&] { return w.seconds_ > 0 || w.stop_; });
        if (w.stop_)
            w.stop_ = false;
        else
            w.seconds_--;
        w.in_pause_ = false;
    }
    static void wait()
    {
        ScriptedWaits& w = *current_;
        if (w.before_wait) {
            std::function<void()> once = std::move(w.before_wait);
            w.before_wait = nullptr;
            once();
        }
        std::unique_lock hold(w.lock_);
        w.waits_++;
        w.in_wait_ = true;
        w.changed_.notify_all();
        w.changed_.wait(hold, [&] { return w.wake_ || w.stop_; });
        w.wake_ = false;
        w.stop_ = false;
        w.in_wait_ = false;
    }
    static void post_stop()
    {
        std::lock_guard hold(current_->lock_);
        current_->stop_ = true;
        current_->changed_.notify_all();
    }
    static void post_wake()
    {
        std::lock_guard hold(current_->lock_);
        current_->wake_ = true;
        current_->changed_.notify_all();
    }

    static ScriptedWaits* current_;
    std::mutex lock_;
    std::condition_variable changed_;
    int seconds_ = 0;
    bool stop_ = false;
    bool wake_ = false;
    int waits_ = 0;
    int pauses_ = 0;
    bool in_wait_ = false;
    bool in_pause_ = false;
    std::vector<std::uint32_t> pause_ms_;
};
ScriptedWaits* ScriptedWaits::current_ = nullptr;

class MonitorWaits : public MonitorTick {
protected:
    void SetUp() override
    {
        MonitorTick::SetUp();
        waits.install();
    }
    void TearDown() override
    {
        if (thread_.joinable()) {
            EXPECT_TRUE(stop()) << "the thread did not end";
        }
        MonitorTick::TearDown();
    }
    void start()
    {
        done_.store(false);
        thread_ = std::thread([this] {
            monitor_thread(nullptr);
            done_.store(true);
        });
    }
    // Ends the thread as main does; false if it has not ended five seconds on
    // (it is then left to the test program's end).
    bool stop()
    {
        agent.running.store(0);
        control.post_stop_event();
        auto until = clock_type::now() + std::chrono::seconds(5);
        while (!done_.load() && clock_type::now() < until)
            std::this_thread::yield();
        if (!done_.load()) {
            thread_.detach();
            return false;
        }
        thread_.join();
        return true;
    }

    ScriptedWaits waits;
    std::thread thread_;
    std::atomic<bool> done_{false};
};

TEST_F(MonitorWaits, WithNothingToCountTheThreadWaitsAndTakesNoTick)
{
    start();
    ASSERT_TRUE(waits.reach(1, 0)) << "the thread did not wait for an exchange";
    EXPECT_TRUE(stop()) << "the stop event did not end the wait";
    EXPECT_EQ(waits.waits(), 1);
    EXPECT_EQ(waits.pauses(), 0) << "an idle thread paused for a second";
    EXPECT_EQ(log(), lines{});
    EXPECT_EQ(agent.exchange_left.load(), 0u);
}

// The exchange's start wakes the thread; its first second ends a second later,
// never at once, and its end lets the thread wait again after that second.
TEST_F(MonitorWaits, ExchangeWakesTheThreadAndItsEndLetsItWaitAgain)
{
    start();
    ASSERT_TRUE(waits.reach(1, 0));
    start_exchange("127.0.0.1");
    arm_call();
    ASSERT_TRUE(waits.reach(1, 1)) << "the exchange's start did not wake the thread";
    // The thread is in its pause now: whether it got there before or after the
    // arming, no second may have been counted at the wake-up.
    EXPECT_EQ(agent.countdown.load(), 30u) << "a second counted at the wake-up";
    EXPECT_EQ(agent.exchange_left.load(), 120u) << "a second counted at the wake-up";
    lines expected;
    for (int second = 1; second <= 3; second++) {
        waits.pass_second();
        ASSERT_TRUE(waits.reach(1, second + 1)) << "second " << second;
        EXPECT_EQ(agent.countdown.load(), 30u - second);
        EXPECT_EQ(agent.exchange_left.load(), 120u - second);
        expected.push_back(countdown_line(30 - second, 42));
    }
    disarm_call();
    close_connection();
    EXPECT_EQ(fake.closed, std::vector<int>{42});
    waits.pass_second();
    ASSERT_TRUE(waits.reach(2, 4)) << "the thread kept pausing after the exchange ended";
    EXPECT_EQ(waits.pause_ms(), std::vector<std::uint32_t>(4, 1000));
    EXPECT_EQ(log(), expected);
    EXPECT_EQ(agent.exchange_left.load(), 0u);
    EXPECT_TRUE(stop());
    EXPECT_EQ(waits.pauses(), 4);
}

// The stop event ends the thread from either wait with no second passing.
TEST_F(MonitorWaits, StopEventEndsEitherWaitAtOnce)
{
    for (bool in_exchange : {false, true}) {
        SCOPED_TRACE(in_exchange ? "pausing inside an exchange" : "waiting for an exchange");
        int waited = waits.waits();
        int paused = waits.pauses();
        agent.running.store(1);
        if (in_exchange)
            start_exchange("127.0.0.1");
        start();
        ASSERT_TRUE(waits.reach(waited + (in_exchange ? 0 : 1), paused + (in_exchange ? 1 : 0)));
        EXPECT_TRUE(stop());
        EXPECT_EQ(waits.waits() - waited + waits.pauses() - paused, 1) << "the thread waited again after the stop event";
        end_exchange();
    }
}

// Fault (a lost wake-up): a thread that read the countdown and the exchange's
// seconds before it took the watchdog's lock found nothing to count, an
// exchange began and found it not yet waiting, so no wake-up was posted; the
// thread then waited without a timer while the exchange's call went
// uncounted, and no cancel could ever come. The exchange here begins at each
// point of the thread's look: while the thread waits for the lock that a
// caller holds (a call out of time, paused in its cancel), and after the
// look, before the wait. Either way its first second is counted.
TEST_F(MonitorWaits, ExchangeBegunAsTheThreadLooksIsCounted)
{
    for (bool under_the_lock : {true, false}) {
        SCOPED_TRACE(under_the_lock ? "begun while the thread waits for the lock" : "begun between the look and the wait");
        agent.running.store(1);
        agent.countdown.store(0);
        agent.exchange_left.store(0);
        int waited = waits.waits();
        int paused = waits.pauses();
        std::thread holder;
        std::mutex m;
        std::condition_variable changed;
        bool held = false;
        bool go = false;
        if (under_the_lock) {
            // arm_call of an exchange out of time cancels under the lock; the
            // cancel waits for the test, and main's next exchange and its
            // armed call land there, in the state the lock guards.
            fake.on_cancel = [&](int) {
                std::unique_lock hold(m);
                held = true;
                changed.notify_all();
                changed.wait(hold, [&] { return go; });
                agent.exchange_left.store(EXCHANGE_TIMEOUT_S);
                agent.countdown.store(SOCKET_TIMEOUT_S);
            };
            holder = std::thread([] { arm_call(); });
            std::unique_lock hold(m);
            ASSERT_TRUE(changed.wait_for(hold, std::chrono::seconds(5), [&] { return held; }));
        } else {
            waits.before_wait = [] {
                start_exchange("127.0.0.1");
                arm_call();
            };
        }
        std::atomic<long> tid{0};
        done_.store(false);
        thread_ = std::thread([&] {
            tid.store(::syscall(SYS_gettid));
            monitor_thread(nullptr);
            done_.store(true);
        });
        if (under_the_lock) {
            // The thread has come to the lock when it waits in the kernel; where
            // /proc cannot tell, a few milliseconds stand in.
            auto until = clock_type::now() + std::chrono::seconds(5);
            for (;;) {
                long id = tid.load();
                std::string call =
                    id == 0 ? std::string("x") : read_file("/proc/self/task/" + std::to_string(id) + "/syscall");
                if (call.empty()) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    break;
                }
                if (std::strtol(call.c_str(), nullptr, 10) == SYS_futex || clock_type::now() > until)
                    break;
                std::this_thread::yield();
            }
            {
                std::lock_guard hold(m);
                go = true;
                changed.notify_all();
            }
            holder.join();
        }
        ASSERT_TRUE(waits.reach(waited + (under_the_lock ? 0 : 1), paused + 1))
            << "the thread waits for an exchange that has begun";
        waits.pass_second();
        ASSERT_TRUE(waits.reach(waited + (under_the_lock ? 0 : 1), paused + 2));
        EXPECT_EQ(agent.countdown.load(), SOCKET_TIMEOUT_S - 1) << "the armed call's second was not counted";
        EXPECT_TRUE(stop());
        fake.on_cancel = nullptr;
        agent.countdown.store(0);
        end_exchange();
    }
}

// A post that comes before the platform's wait, as an exchange may begin
// between the thread's look and its wait, is not lost: the wait takes it.
TEST(MonitorWaitPosix, PostMadeBeforeTheWaitEndsItAtOnce)
{
    const struct {
        const char* name;
        void (*post)();
    } rows[] = {{"wake event", control_posix.post_wake_event}, {"stop event", control_posix.post_stop_event}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        r.post();
        std::atomic<bool> done{false};
        std::thread waiter([&] {
            control_posix.wait_wake_event();
            done.store(true);
        });
        auto until = clock_type::now() + std::chrono::seconds(5);
        while (!done.load() && clock_type::now() < until)
            std::this_thread::yield();
        EXPECT_TRUE(done.load()) << "the wait missed the post made before it";
        if (!done.load())
            control_posix.post_wake_event();
        waiter.join();
    }
}

// ---- the real thread over the real stack (about 30 s each) ------------------

class MonitorReal : public LoopbackAgentTest {
protected:
    // The records after the first one that begins with `from`.
    lines log_after(const std::string& from)
    {
        lines got = records_from(log_text(), from);
        if (!got.empty() && got[0].rfind(from, 0) == 0)
            got.erase(got.begin());
        return got;
    }
};

lines expected_timeout(int s, const std::string& failure)
{
    lines out;
    for (int left = 29; left >= 0; left--)
        out.push_back(countdown_line(left, s));
    out.push_back(timeout_line(s));
    out.push_back(failure);
    return out;
}

double seconds_since(clock_type::time_point t0)
{
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

TEST_F(MonitorReal, HangingReceiveIsCancelledAfterThirtySeconds)
{
    LoopbackServer server({{"", scripted_reply::HANG, 0, false}});
    ASSERT_TRUE(server.listening());
    ASSERT_EQ(connect_socket("127.0.0.1", server.port()), 1);
    int s = agent.sock.load();
    MonitorRun monitor;  // after the connect: its own countdown is not part of this
    ASSERT_TRUE(monitor.started());

    auto t0 = clock_type::now();
    int c = sogetc();
    double took = seconds_since(t0);
    monitor.stop();

    EXPECT_EQ(c, -1);
    EXPECT_EQ(agent.sock.load(), -1);
    EXPECT_GE(took, 28.0);
    EXPECT_LE(took, 34.0);
    EXPECT_EQ(log_after("Connected to "),
              expected_timeout(s, "*** ERROR 10004 in sogetc() reading socket " + std::to_string(s) + "."));
}

TEST_F(MonitorReal, UnansweredConnectIsCancelledAfterThirtySeconds)
{
    // A listener whose accept queue is full lets the next handshake go
    // unanswered: the connect blocks.
    int port = 0;
    int listener = listen_on_loopback(0, 0, &port);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    std::vector<int> fillers;
    bool full = false;
    while (!full && fillers.size() < 8) {
        int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        fillers.push_back(c);
        (void)::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        pollfd p{c, POLLOUT, 0};
        full = ::poll(&p, 1, 300) == 0;  // this one was not answered
    }
    ASSERT_TRUE(full) << "the accept queue never filled";

    MonitorRun monitor;
    ASSERT_TRUE(monitor.started());
    auto t0 = clock_type::now();
    int rc = connect_socket("127.0.0.1", port);
    double took = seconds_since(t0);
    monitor.stop();
    for (int c : fillers)
        ::close(c);
    ::close(listener);

    EXPECT_EQ(rc, 0);
    EXPECT_EQ(agent.sock.load(), -1);
    EXPECT_GE(took, 28.0);
    EXPECT_LE(took, 34.0);
    int s = -1;
    lines got = log_transcript(log_text());
    while (!got.empty() && std::sscanf(got.front().c_str(), "Socket number %d allocated.", &s) != 1)
        got.erase(got.begin());
    ASSERT_FALSE(got.empty()) << "no socket was allocated";
    got.erase(got.begin());
    EXPECT_EQ(got, expected_timeout(s, "*** ERROR 10004 in connect_socket() connecting to \"127.0.0.1\" using port " +
                                           std::to_string(port) + "."));
}

}  // namespace
