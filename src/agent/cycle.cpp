// The life of the agent: start-up, the update cycle, and termination.
#include "agent/agent.h"

#include "config/config.h"
#include "diag/diag.h"
#include "net/net.h"
#include "platform/platform.h"
#include "update/update.h"

#include <cerrno>
#include <cstring>

int start_agent()
{
    open_standard_descriptors();
    ignore_broken_pipe();
    agent.console_journal = console_is_journal() != 0;
    if (!open_log()) {
        int err = errno;
        std::printf("%s*** ERROR %d opening ZEMORAL.LOG.\n", agent.console_journal ? "<3>" : "", err);
        return 8;
    }
    // The signals are taken before the first record: a console that blocks
    // the banner must not leave a signal to its default action, which would
    // end the agent without the shutdown records.
    int signals = start_signal_thread(interrupt_handler);
    int signals_err = errno;
    log_message(0, AGENT_BANNER);
    if (!signals) {
        // Otherwise the five signals would stay blocked with nobody to take them.
        char msg[LOG_MSG_SIZE];
        std::snprintf(msg, sizeof msg, "*** ERROR %d in main() starting Signal Thread.", signals_err);
        log_message(0, msg);
        close_log();
        return 8;
    }
    if (!start_network()) {
        close_log();
        return 8;
    }
    if (!read_config()) {
        // A signal cut the reading short: its handler writes its two lines
        // into the log and closes it; closing it here first would lose them.
        if (!agent.interrupted.load())
            close_log();
        return 8;
    }
    if (!start_monitor_thread()) {
        close_log();
        return 8;
    }
    announce_ready();
    return 0;
}

int start_network()
{
    if (tcpip.sock_init() == 0)
        return 1;
    log_message(0, "*** ERROR - INET.SYS driver not running.");
    return 0;
}

// Without the Monitor Thread no socket call would ever be cancelled.
int start_monitor_thread()
{
    agent.monitor_tid = control.beginthread(monitor_thread, nullptr, MONITOR_STACK_REQUEST, nullptr);
    if (agent.monitor_tid != -1)
        return 1;
    char msg[LOG_MSG_SIZE];
    std::snprintf(msg, sizeof msg, "*** ERROR %d in main() starting Monitor Thread.", errno);
    log_message(0, msg);
    return 0;
}

// A period above 1193 hours does not fit one 32-bit sleep: sleep it in steps.
void sleep_hours(std::int32_t hours)
{
    sleep_ms(static_cast<std::uint64_t>(hours) * MS_PER_HOUR);
}

void sleep_ms(std::uint64_t ms)
{
    std::uint64_t left = ms;
    while (left > 0) {
        std::uint32_t step = left > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(left);
        control.DosSleep(step);
        left -= step;
    }
}

// The pause of "911" and "dnserr" (30 minutes) is always over before the next
// cycle: the shortest period is an hour. A 429's may be longer (up to a day):
// the sleep then lasts until it ends.
static_assert(MS_PER_HOUR >= PAUSE_MS);

// What the query's myip carries: MYIP, when it is set.
static const char* myip_sent()
{
    return is_graph(static_cast<unsigned char>(agent.myip[0])) ? agent.myip : "";
}

void update_cycle()
{
    char target[REQUEST_TARGET_SIZE];
    for (;;) {
        if (detection_configured())
            follow_addresses();
        else {
            agent.cycle_verdict = build_request_target(target, sizeof target)
                                      ? report_cycle(update_exchange(target), myip_sent())
                                      : refuse_target();
            announce_status();
        }
        const update_verdict verdict = agent.cycle_verdict;
        if (verdict.kind == VERDICT_STOPPED)
            log_message(0, "The agent stops: no further update until its configuration is mended.");
        // Address following returns only once it is over.
        if (agent.period_hours < 1 || verdict.kind == VERDICT_STOPPED || detection_configured()) {
            agent.running.store(0);
            control.post_stop_event();
            return;
        }
        std::uint64_t period_ms = static_cast<std::uint64_t>(agent.period_hours) * MS_PER_HOUR;
        if (verdict.kind == VERDICT_PAUSED && verdict.pause_ms > period_ms)
            sleep_ms(verdict.pause_ms);
        else
            sleep_hours(agent.period_hours);
        if (!agent.running.load())
            return;
    }
}

int end_agent()
{
    unsigned long rc = control.DosWaitThread(&agent.monitor_tid, DCWW_WAIT);
    if (rc != 0) {
        char msg[LOG_MSG_SIZE];
        std::snprintf(msg, sizeof msg, "*** ERROR %d in main() waiting for Monitor Thread to terminate.",
                      static_cast<int>(rc));
        log_message(0, msg);
    }
    log_message(0, "Normal Program Termination");
    close_log();
    return cycle_exit_code(agent.cycle_verdict);
}
