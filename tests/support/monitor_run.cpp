/*
 * Starts monitor_thread with the running flag already set, and ends it by clearing the flag,
 * posting the stop event and joining.
 */
#include "support/monitor_run.h"

#include "net/net.h"
#include "platform/platform.h"
#include "state/state.h"

#include <gtest/gtest.h>

MonitorRun::MonitorRun()
{
    agent.running.store(1);
    tid_ = control.beginthread(monitor_thread, nullptr, MONITOR_STACK_REQUEST, nullptr);
}

void MonitorRun::stop()
{
    if (tid_ <= 0)
        return;
    agent.running.store(0);
    control.post_stop_event();
    EXPECT_EQ(control.DosWaitThread(&tid_, DCWW_WAIT), 0u);
    // Makes the destructor's later call do nothing.
    tid_ = -1;
}
