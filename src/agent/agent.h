// Agent control: the start-up, update cycle and termination of main, and the
// interrupt handler. The state record they drive is in state/state.h.
#pragma once

#include "state/state.h"
#include "update/update.h"  // PAUSE_MINUTES

#include <cstdint>
#include <ctime>

// ---- cycle.cpp: start-up, update cycle, termination -----------------------

constexpr int MONITOR_STACK_SIZE = 32678;
// The longest target that the request line takes: 1008 characters. The
// configuration's fields make a query of up to 565; the path has the rest.
constexpr int REQUEST_TARGET_SIZE = 1009;
constexpr std::uint32_t MS_PER_HOUR = 3600000;

int start_agent();    // steps up to the Monitor Thread; 0, or the exit code
// The path and the query of the configured fields; 0, and the target empty,
// when they do not fit in size.
int build_request_target(char* target, int size);
// The same with myip in place of MYIP's value (none: MYIP's).
int build_update_target(char* target, int size, const char* myip);
// One update: the exchange, and its repeat once after 401; the status.
std::int32_t update_exchange(const char* target);
// No exchange for a target that does not fit: the cycle fails, by its own record.
void refuse_target();
void sleep_hours(std::int32_t hours);
void sleep_ms(std::uint64_t ms);  // in control.DosSleep steps of at most 2^32 - 1 ms
// Cycles until running is cleared, or the service refuses the update for good.
void update_cycle();
// Waits for the Monitor Thread, closes the log; the exit code of the latest cycle.
int end_agent();

// ---- outcome.cpp: what a cycle came to ------------------------------------------

// The exit code of a service that refuses the update until the configuration
// is mended: "not configured", which systemd's unit does not restart.
constexpr int EXIT_NOT_CONFIGURED = 6;

// Keeps the status that ended a cycle and what it came to: a status outside
// 200 to 299 is a failure, logged (429: the service's pause, in
// cycle_pause_ms); a 2xx one is read by the service's answer in the kept
// body, each host's logged, when its first word is one of the codes. sent is
// the myip that the update carried (nullptr or "": none).
void report_cycle(std::int32_t status, const char* sent);
// 0 after a cycle that was done, EXIT_NOT_CONFIGURED after one that stopped, else 8.
int cycle_exit_code();
// ---- schedule.cpp: when to detect, when to update (address following) -------
// Free of I/O and of the clock: every call is given the time, in the
// milliseconds of control.clock_ms(). How the cycle is meant to drive it:
//
//   schedule_start(control.clock_ms(), source4, source6, CHECK, REFRESH);
//   while (agent.running) { step = schedule_next(control.clock_ms()); then by step.action:
//     SCHEDULE_DETECT: detect each family in step.families, and give each
//                      result to schedule_detected (nullptr when none found);
//     SCHEDULE_UPDATE: schedule_myip into the query's myip, transact, then
//                      schedule_result(control.clock_ms(), what the verdict was);
//     SCHEDULE_STOP:   end with the refusal's exit code;
//     SCHEDULE_WAIT:   control.wait_readable(the change watch or -1, step.wake_at);
//                      readable: read the notices, then schedule_notice(control.clock_ms()). }

// What schedule_next asks of the cycle.
constexpr int SCHEDULE_WAIT = 0;    // wait until wake_at, or a change notice
constexpr int SCHEDULE_DETECT = 1;  // detect the families in families now
constexpr int SCHEDULE_UPDATE = 2;  // send an update with schedule_myip's text now
constexpr int SCHEDULE_STOP = 3;    // the service refused for good: send nothing more

// What became of an update.
constexpr int UPDATE_ACCEPTED = 0;  // "good", "nochg", or a 2xx without a code
constexpr int UPDATE_FAILED = 1;    // no answer, a failure status or code: try again later
constexpr int UPDATE_PAUSE = 2;     // "911", "dnserr", status 429: the service asks for a pause
constexpr int UPDATE_REFUSED = 3;   // a code that means stop until the configuration changes

constexpr std::uint64_t SETTLE_MS = 200;               // quiet after the last notice
constexpr std::uint64_t SETTLE_LIMIT_MS = 2000;        // a stream of notices delays no longer
constexpr std::int32_t UPDATE_BURST = 2;               // updates that may go back to back
constexpr std::uint64_t TOKEN_MS = 60000;              // then one a minute
constexpr std::uint64_t BACKOFF_FIRST_MS = 60000;      // the wait after a first failure
constexpr std::uint64_t BACKOFF_CAP_MS = 1800000;      // doubled up to half an hour
constexpr std::uint64_t MS_PER_MINUTE = 60000;
constexpr std::uint64_t PAUSE_MS = PAUSE_MINUTES * MS_PER_MINUTE;  // what "911" and "dnserr" ask for
constexpr std::uint64_t MS_PER_DAY = 86400000;

// Why an update waits (SCHEDULE_WAIT), when it does.
constexpr int HOLD_NONE = 0;     // nothing is due, or nothing holds it
constexpr int HOLD_RATE = 1;     // the one-a-minute bound: no token yet
constexpr int HOLD_BACKOFF = 2;  // the back-off after a failed update
constexpr int HOLD_PAUSE = 3;    // the pause the service asked for
constexpr int HOLD_FAMILY = 4;   // one family's address is unknown; the other goes alone at hold_until

struct schedule_step {
    int action;             // SCHEDULE_...
    int families;           // SCHEDULE_DETECT: which (family_bit); SCHEDULE_UPDATE: the ones it carries
    std::uint64_t wake_at;  // SCHEDULE_WAIT: the deadline; WAIT_FOREVER: none
    int hold;               // SCHEDULE_WAIT: HOLD_...
    std::uint64_t hold_until;  // hold: when the update may go
};

// Both families unknown, the bucket full, the first detection due at once;
// one family left unknown holds the other's update family_hold_ms at most.
void schedule_start(std::uint64_t now, int source4, int source6, std::int32_t check_minutes,
                    std::int32_t refresh_days);
// An address or route change, or the gateway's announcement, was heard: the
// interface and gateway families are read again once the changes have settled.
void schedule_notice(std::uint64_t now);
// A detection's result: the address text, or nullptr (or "") when none was
// found. 1 when the family's address is another than the one before.
int schedule_detected(int family, const char* address);
schedule_step schedule_next(std::uint64_t now);
// The update's myip: each sent family's address, IPv4 first, comma-separated.
// 0 when size cannot hold it.
int schedule_myip(char* out, int size);
// pause_ms: UPDATE_PAUSE's length, as the service asked for it.
void schedule_result(std::uint64_t now, int outcome, std::uint64_t pause_ms = PAUSE_MS);

// ---- follow.cpp: address following ------------------------------------------

// Detects the addresses, updates when they change and at the refresh, until
// the service refuses for good, a single update is over, or a signal ends it.
void follow_addresses();
// Detects each family set once, as a single update does: 1 with the update's
// myip in myip, or 0 after the level-0 line that no address was detected.
int detect_for_one_update(char* myip, int size);

// ---- dry_run.cpp: --dry-run ---------------------------------------------------

// Reads the configuration and detects the addresses as a start would, then
// prints the URL and the request instead of sending them; no log file. The
// exit code: 0, or 8 after the level-0 line of the fault.
int dry_run();

// ---- arguments.cpp: the command line -----------------------------------------

constexpr int ARGUMENTS_RUN = -1;      // run the agent
constexpr int ARGUMENTS_DRY_RUN = -2;  // --dry-run: show the request, send nothing
// ARGUMENTS_RUN or ARGUMENTS_DRY_RUN (with --config FILE in agent.config_path
// where given); else the exit code once answered.
int read_arguments(int argc, char** argv);

// ---- status.cpp: what the service manager is told ----------------------------

// The wall-clock second that a deadline of the schedule's clock (at_ms)
// stands for, given the two clocks' now; now itself for a past deadline.
std::time_t wall_time_of(std::uint64_t at_ms, std::time_t now, std::uint64_t now_ms);
// t as local time in strftime's form; "?" when it cannot be told.
void format_time(char* out, std::size_t size, const char* form, std::time_t t);
// READY=1: the configuration is read and the first cycle begins.
void announce_ready();
// After each cycle, one STATUS= line: the record, its address, the service's
// word and the time, and when the next update goes (or the refusal).
void announce_status();
// STOPPING=1: a signal ends the agent.
void announce_stopping();
// The status line of the latest cycle at wall time now (monotonic now_ms)
// into out: 1, or 0 when it does not fit in size.
int compose_status(char* out, int size, std::time_t now, std::uint64_t now_ms);

// ---- interrupt.cpp: the five signals ----------------------------------------

void interrupt_handler(int sig);
// Main ends the process with code, unless a signal's handler has begun: that
// one then ends it with 8, its two lines in the log or, once it is closed, on
// the console.
void end_process(int code);
