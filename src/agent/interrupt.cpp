// The reaction to the five signals; it runs on the signal thread, so it may
// log and close the log under the log's lock.
#include "agent/agent.h"

#include "diag/diag.h"
#include "platform/platform.h"

void end_process(int code)
{
    // Once main holds the lock, a signal finds the process ending with code;
    // a handler that has begun before, even one still waiting for the lock,
    // ends it itself.
    log_lock.lock();
    if (agent.interrupted.load()) {
        log_lock.unlock();
        for (;;)
            control.DosSleep(0xFFFFFFFFu);
    }
    control.exit(code);
    log_lock.unlock();  // only a test's exit returns
}

void interrupt_handler(int /*sig*/)
{
    // First: from here on every record gives the console a short bound, so a
    // console that nobody reads cannot keep the process from ending.
    agent.interrupted.store(1);
    agent.running.store(0);
    announce_stopping();
    // Held until the process has ended: no other record may land between the
    // two lines or after them, on the console either.
    lock_hold hold(log_lock);
    log_message(0, "CTRL/C typed.");
    log_message(0, "Program Shutdown");
    close_log();
    control.exit(8);
}
