// The reaction to the four signals; it runs on the signal thread, so it may
// log and close the log under the log's lock.
#include "agent/agent.h"

#include "diag/diag.h"
#include "platform/platform.h"

void end_process(int code)
{
    // A handler that has begun finishes first and ends the process itself;
    // once this holds the lock, a signal finds the process ending with code.
    lock_hold hold(log_lock);
    control.exit(code);
}

void interrupt_handler(int /*sig*/)
{
    agent.running.store(0);
    // Held until the process has ended: no other record may land between the
    // two lines or after them, on the console either.
    lock_hold hold(log_lock);
    log_message(0, "CTRL/C typed.");
    log_message(0, "Program Shutdown");
    close_log();
    control.exit(8);
}
