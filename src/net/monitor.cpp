// The Monitor Thread: counts down the seconds left for the pending socket call
// and cancels it when they run out.
#include "net/net.h"

#include "agent/state.h"
#include "diag/diag.h"
#include "platform/platform.h"

#include <cstdio>

void monitor_tick()
{
    std::uint32_t v = agent.countdown.load();
    if (v == 0)
        return;
    // The socket of the pending call, taken while the call is still armed: once
    // our decrement reaches 0 the main thread may close it and clear sock.
    int s = agent.sock.load();
    // Only our own decrement may land: a 30 or 0 that the main thread stores
    // meanwhile wins, and this tick then does nothing.
    if (!agent.countdown.compare_exchange_strong(v, v - 1))
        return;
    std::uint32_t left = v - 1;
    char msg[LOG_MSG_SIZE];
    std::snprintf(msg, sizeof msg, "%d seconds remaining for socket %d.", static_cast<int>(left), s);
    log_message(1, msg);
    if (left == 0) {
        // Logged before the cancel, which makes the call report its failure at
        // once: the time-out must come first in the log.
        std::snprintf(msg, sizeof msg, "*** ERROR - Timed out operation on socket %d.", s);
        log_message(0, msg);
        tcpip.so_cancel(s);
    }
}

void monitor_thread(void* /*arg*/)
{
    // The pause ends early when main posts the stop event after clearing
    // running, so termination does not wait out the second.
    while (agent.running.load()) {
        monitor_tick();
        control.wait_stop_event(1000);
    }
}
