// The reaction to the four signals; it runs on the signal thread, so it may
// log and close the log under the log's lock.
#include "agent/agent.h"

#include "diag/diag.h"
#include "platform/platform.h"

void interrupt_handler(int /*sig*/)
{
    agent.running.store(0);
    log_message(0, "CTRL/C typed.");
    log_message(0, "Program Shutdown");
    close_log();
    control.exit(8);
}
