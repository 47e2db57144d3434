// The schedule: when to detect and when to update, the loop that follows the addresses, the manager's status.
#pragma once

#include "state/state.h"
#include "update/update.h"  // update_verdict, PAUSE_MS

#include <cstddef>
#include <cstdint>
#include <ctime>

// ---- schedule.cpp: when to detect, when to update (address following) -------
// Free of I/O and of the clock: every call is given the time, in the
// milliseconds of control.clock_ms(). How the cycle is meant to drive it:
//
//   schedule_start(control.clock_ms(), source4, source6, CHECK, REFRESH);
//   while (agent.running) { step = schedule_next(control.clock_ms()); then by step.action:
//     SCHEDULE_DETECT: detect each family in step.families, and give each
//                      result to schedule_detected (nullptr when none found);
//     SCHEDULE_UPDATE: schedule_myip into the query's myip, transact, then
//                      schedule_result(control.clock_ms(), report_cycle's verdict);
//     SCHEDULE_STOP:   end with the refusal's exit code;
//     SCHEDULE_WAIT:   control.wait_readable(the change socket or -1, step.wake_at);
//                      readable: read the notices, then schedule_notice(control.clock_ms()). }

// What schedule_next asks of the cycle.
constexpr int SCHEDULE_WAIT = 0;    // wait until wake_at, or a change notice
constexpr int SCHEDULE_DETECT = 1;  // detect the families in families now
constexpr int SCHEDULE_UPDATE = 2;  // send an update with schedule_myip's text now
constexpr int SCHEDULE_STOP = 3;    // the service refused for good: send nothing more

constexpr std::uint64_t NOTICE_QUIET_MS = 200;         // quiet after the last notice, then the reread
constexpr std::uint64_t REREAD_DELAY_MAX_MS = 2000;    // a stream of notices delays the reread no longer
constexpr std::int32_t UPDATE_BURST = 2;               // updates that may go back to back
constexpr std::uint64_t TOKEN_MS = 60000;              // then one a minute
constexpr std::uint64_t BACKOFF_FIRST_MS = 60000;      // the wait after a first failure
constexpr std::uint64_t BACKOFF_CAP_MS = 1800000;      // doubled up to half an hour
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
// interface and gateway families are read again once the notices fall quiet.
void schedule_notice(std::uint64_t now);
// A detection's result: the address text, or nullptr (or "") when none was
// found. 1 when the family's address is another than the one before.
int schedule_detected(int family, const char* address);
schedule_step schedule_next(std::uint64_t now);
// The update's myip: each sent family's address, IPv4 first, comma-separated.
// 0 when size cannot hold it.
int schedule_myip(char* out, int size);
// What became of the update handed out: VERDICT_DONE ("good", "nochg", a 2xx
// without a code) takes its addresses as the service's; VERDICT_FAILED backs
// off; VERDICT_PAUSED ("911", "dnserr", 429) holds every update for its
// pause_ms, and backs off; VERDICT_STOPPED sends nothing more.
void schedule_result(std::uint64_t now, const update_verdict& verdict);

// ---- follow.cpp: address following ------------------------------------------

// Detects the addresses, updates when they change and at the refresh, until
// the service refuses for good, a single update is over, or a signal ends it.
void follow_addresses();
// Detects each family set once, as a single update does: 1 with the update's
// myip in myip, or 0 after the level-0 line that no address was detected.
int detect_for_one_update(char* myip, int size);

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
