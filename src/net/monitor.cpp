// The Monitor Thread: counts down the seconds left for the pending socket call
// and cancels it when they run out, and waits without a timer between
// exchanges; and the arming of each call, which also bounds the whole exchange.
#include "net/net.h"

#include "state/state.h"
#include "diag/diag.h"
#include "platform/platform.h"

#include <cstdio>

namespace {

// Guards countdown, exchange_left, monitor_waiting and every cancel and
// withdrawal, so that a cancel lands only while its call is armed. Never held
// while logging: main takes it to disarm, and a blocked console must not hold
// main up there.
plain_mutex watch_lock;

// The records of one tick, written after the lock is dropped.
struct tick_result {
    bool counted = false;  // a pending call lost a second
    int left = 0;
    int sock = -1;
};

// The one-second step under the lock: the exchange's clock and the pending
// call's countdown go together, and an expiry is cancelled here and now.
// Without the log lock (idle) it leaves a call armed meanwhile to the next tick.
tick_result count_second(bool idle)
{
    tick_result r;
    lock_hold hold(watch_lock);
    std::uint32_t v = agent.countdown.load();
    if (idle && v != 0)
        return r;
    std::uint32_t e = agent.exchange_left.load();
    if (e > 0)
        agent.exchange_left.store(e - 1);
    if (v == 0)
        return r;
    // A 30 or 0 stored without the lock (the tests' main thread) wins.
    if (!agent.countdown.compare_exchange_strong(v, v - 1))
        return r;
    r.counted = true;
    r.left = static_cast<int>(v - 1);
    r.sock = agent.sock.load();  // cannot change while the call is armed
    if (r.left == 0)
        tcpip.so_cancel(r.sock);
    return r;
}

// The overrun line, once per exchange, before the failure of the call it ends.
void report_overdue()
{
    if (agent.exchange_overdue)
        return;
    agent.exchange_overdue = 1;
    char msg[LOG_MSG_SIZE + TEXT_FIELD_SIZE];  // the host whole
    std::snprintf(msg, sizeof msg, "*** ERROR - Exchange with \"%s\" took longer than %d seconds.",
                  agent.exchange_host, static_cast<int>(EXCHANGE_TIMEOUT_S));
    log_message(0, msg);
}

// Nothing armed and no exchange timed: no second is worth counting until the
// next exchange begins, and start_exchange is told to wake the thread.
bool nothing_to_count()
{
    lock_hold hold(watch_lock);
    bool idle = agent.countdown.load() == 0 && agent.exchange_left.load() == 0;
    agent.monitor_waiting = idle;
    return idle;
}

}  // namespace

void start_exchange(const char* host)
{
    bool wake = false;
    {
        lock_hold hold(watch_lock);
        agent.exchange_left.store(EXCHANGE_TIMEOUT_S);
        // A copy: the caller's name may live in a buffer of its own frame.
        std::snprintf(agent.exchange_host, sizeof agent.exchange_host, "%s", host);
        agent.exchange_overdue = 0;
        wake = agent.monitor_waiting;
        agent.monitor_waiting = false;
    }
    // Every call is armed inside an exchange, so this wake-up is the one that
    // each armed call needs: its first second ends a second from here.
    if (wake)
        control.post_wake_event();
}

void end_exchange()
{
    lock_hold hold(watch_lock);
    agent.exchange_left.store(0);
}

void arm_call()
{
    bool overdue = false;
    {
        lock_hold hold(watch_lock);
        std::uint32_t e = agent.exchange_left.load();
        if (e == 0) {
            // The exchange ran out between calls: this one fails at once.
            overdue = true;
            tcpip.so_cancel(agent.sock.load());
        } else {
            agent.countdown.store(e < SOCKET_TIMEOUT_S ? e : SOCKET_TIMEOUT_S);
        }
    }
    if (overdue)
        report_overdue();
}

void disarm_call()
{
    bool overdue = false;
    {
        lock_hold hold(watch_lock);
        // Only the watchdog takes an armed count to 0, and it cancelled then.
        bool expired = agent.countdown.load() == 0;
        agent.countdown.store(0);
        overdue = agent.exchange_left.load() == 0;
        // A call that ended by itself as its time ran out leaves no cancel
        // behind; an exchange out of time keeps it, so its next call fails too.
        if (expired && !overdue)
            tcpip.so_uncancel(agent.sock.load());
    }
    if (overdue)
        report_overdue();
}

void monitor_tick()
{
    if (agent.countdown.load() == 0) {
        count_second(true);
        return;
    }
    // Taken before the count: a cancelled call's failure, which main logs,
    // then follows the time-out line. Nobody holds it while a call is armed.
    lock_hold log_hold(log_lock);
    tick_result r = count_second(false);
    if (!r.counted)
        return;
    char msg[LOG_MSG_SIZE];
    std::snprintf(msg, sizeof msg, "%d seconds remaining for socket %d.", r.left, r.sock);
    log_message_nowait(1, msg);
    if (r.left == 0) {
        std::snprintf(msg, sizeof msg, "*** ERROR - Timed out operation on socket %d.", r.sock);
        log_message_nowait(0, msg);
    }
}

void monitor_thread(void* /*arg*/)
{
    // Both waits end early when main posts the stop event after clearing
    // running, so termination does not wait out the second. Each tick ends a
    // second: the first a second after the exchange's start woke the thread.
    while (agent.running.load()) {
        if (nothing_to_count()) {
            control.wait_wake_event();
            if (!agent.running.load())
                break;
        }
        control.wait_stop_event(1000);
        monitor_tick();
    }
}
