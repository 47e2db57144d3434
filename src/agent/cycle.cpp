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
    if (!open_log()) {
        std::printf("*** ERROR %d opening ZEMORAL.LOG.\n", errno);
        return 8;
    }
    log_message(0, "Tavelmore 12 Zemoral Agent, version 1.1");
    if (!start_signal_thread(interrupt_handler)) {
        // Otherwise the five signals would stay blocked with nobody to take them.
        char msg[LOG_MSG_SIZE];
        std::snprintf(msg, sizeof msg, "*** ERROR %d in main() starting Signal Thread.", errno);
        log_message(0, msg);
        close_log();
        return 8;
    }
    if (tcpip.sock_init() != 0) {
        log_message(0, "*** ERROR - INET.SYS driver not running.");
        close_log();
        return 8;
    }
    if (!read_config()) {
        close_log();
        return 8;
    }
    // Without the Monitor Thread no socket call would ever be cancelled.
    agent.monitor_tid = control.beginthread(monitor_thread, nullptr, MONITOR_STACK_SIZE, nullptr);
    if (agent.monitor_tid == -1) {
        char msg[LOG_MSG_SIZE];
        std::snprintf(msg, sizeof msg, "*** ERROR %d in main() starting Monitor Thread.", errno);
        log_message(0, msg);
        close_log();
        return 8;
    }
    return 0;
}

void build_request_target(char* target, int size)
{
    query_field fields[QUERY_FIELDS_ROOM];
    int count = query_fields(fields, QUERY_FIELDS_ROOM);
    char separator = '?';
    std::memset(target, 0, static_cast<std::size_t>(size));
    int len = std::snprintf(target, static_cast<std::size_t>(size), "/dyn/dyndns.php");
    if (len < 0 || len >= size)  // not even the path fits: the fields would land past the buffer
        return;
    for (int i = 0; i < count; i++) {
        const query_field& f = fields[i];
        if (!is_graph(static_cast<unsigned char>(f.value[0])))
            continue;
        int n = std::snprintf(target + len, static_cast<std::size_t>(size - len), "%c%s=%s", separator, f.key,
                              f.value);
        if (n < 0 || n >= size - len)  // never past the buffer, which holds the longest target
            break;
        len += n;
        separator = '&';
    }
}

// A period above 1193 hours does not fit one 32-bit sleep: sleep it in steps.
void sleep_hours(std::int32_t hours)
{
    std::uint64_t left = static_cast<std::uint64_t>(hours) * MS_PER_HOUR;
    while (left > 0) {
        std::uint32_t step = left > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(left);
        control.DosSleep(step);
        left -= step;
    }
}

// A failed update is logged at every level above silence; a good one is not.
void report_cycle(std::int32_t status)
{
    agent.cycle_status = status;
    if (cycle_succeeded())
        return;
    // Room for the longest host name: the record names it whole.
    char msg[LOG_MSG_SIZE + TEXT_FIELD_SIZE];
    std::snprintf(msg, sizeof msg, "*** ERROR - Update of \"%s\" ended with status %d.", agent.hostname,
                  static_cast<int>(status));
    log_message(0, msg);
}

bool cycle_succeeded()
{
    return agent.cycle_status >= 200 && agent.cycle_status <= 299;
}

void update_cycle()
{
    char target[REQUEST_TARGET_SIZE];
    for (;;) {
        build_request_target(target, sizeof target);
        std::int32_t status = transact(update_host, target);
        if (status == 401)
            status = transact(update_host, target);
        report_cycle(status);
        if (agent.period_hours < 1) {
            agent.running.store(0);
            control.post_stop_event();
            return;
        }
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
    return cycle_succeeded() ? 0 : 8;
}
