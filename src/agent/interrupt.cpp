// The reaction to the four signals; it runs on the signal thread, so it may
// log and close the log under the log's lock.
#include "agent/agent.h"

#include "diag/diag.h"
#include "platform/platform.h"

void claim_termination()
{
    if (agent.ending.exchange(1) == 0)
        return;
    for (;;)
        control.DosSleep(0xFFFFFFFFu);
}

void interrupt_handler(int /*sig*/)
{
    claim_termination();
    agent.running.store(0);
    // Held until the process has ended: no other record may land between the
    // two lines or after them, on the console either.
    lock_hold hold(log_lock);
    log_message(0, "CTRL/C typed.");
    log_message(0, "Program Shutdown");
    close_log();
    control.exit(8);
}
