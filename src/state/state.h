// The bottom of the house: the agent's one state record, its sizes, and the build settings.
// Every room may include it; none below the top includes agent.h, the
// interface of the cycle that drives them.
#pragma once

#include "platform/platform.h"  // ADDRESS_TEXT_SIZE

#include <atomic>
#include <cstdint>
#include <cstdio>

// ---- state.cpp: the agent state -------------------------------------------

constexpr int TEXT_FIELD_SIZE = 256;  // userid, password, hostname, tld, myip, mx, detect4, detect6
constexpr int FLAG_FIELD_SIZE = 8;    // backmx, wildcard
constexpr int RX_BUF_SIZE = 4096;
constexpr int REPLY_BODY_SIZE = 4096;  // bytes of a reply's body that are kept
constexpr int RETRY_AFTER_SIZE = 64;   // a reply's Retry-After value: an HTTP date has 29 characters

// What an update came to, from the service's answer table (or the reply's
// status) to the schedule and the exit code: done; failed (tried again
// later); a pause the service asks for; no further update until the
// configuration is mended. Worse comes later: an update of several host
// names comes to the worst of their answers.
enum verdict_kind : std::int32_t { VERDICT_DONE, VERDICT_FAILED, VERDICT_PAUSED, VERDICT_STOPPED };

struct update_verdict {
    verdict_kind kind;
    std::int32_t status;     // the status that ended the exchange; 0: no status line, or nothing sent
    std::uint64_t pause_ms;  // VERDICT_PAUSED: how long the service asks for no update; else 0
};

// An update that was never sent (its target too long, no address): failed, without a status.
constexpr update_verdict VERDICT_NOT_SENT = {VERDICT_FAILED, 0, 0};

// ---- where a family's address comes from (config/sources.cpp) ---------------

enum source_kind : std::int32_t {
    SOURCE_NONE,       // the family is not sent
    SOURCE_INTERFACE,  // the host's own, read again once change notices fall quiet
    SOURCE_CHECK,      // a check service, asked every CHECK minutes
    SOURCE_GATEWAY,    // the LAN's gateway: asked every CHECK minutes and on a notice
};

// DETECT4's or DETECT6's value as the configuration reader read it, once;
// what the rest of the agent reads instead of the text.
struct address_source {
    source_kind kind;
    const char* url;            // SOURCE_CHECK: the check service's URL (the setting's text)
    bool has_host_id;           // SOURCE_INTERFACE "interface ::HOST-ID": another host's address
    unsigned char host_id[16];  // has_host_id: its identifier, in the lower 64 bits
    const char* fault;          // why the value may not stand (the start fails); none for one that may
};

// ---- the schedule's record (schedule/schedule.cpp) --------------------------

// One address family of the update: where its address comes from and what
// the agent and the service know of it.
struct schedule_family {
    std::int32_t source;               // SOURCE_...: where its address comes from; SOURCE_NONE: not sent
    bool known;                        // the latest detection found an address
    char address[ADDRESS_TEXT_SIZE];   // the latest address found, kept through a failed detection
    char accepted[ADDRESS_TEXT_SIZE];  // what the service last accepted; "" none yet
    char sent[ADDRESS_TEXT_SIZE];      // what the update under way carries; "" left out of it
    std::uint64_t unknown_since;       // !known: since when; WAIT_FOREVER until the schedule next looks
};

// When to detect and when to update, with address following; main thread.
struct update_schedule {
    schedule_family family[FAMILY_COUNT];
    std::uint64_t check_ms;        // between two asks of a check service
    std::uint64_t refresh_ms;      // the longest an unchanged address goes without an update
    std::uint64_t hold_ms;         // the longest one unknown family holds the other's update
    std::uint64_t next_check_at;   // when the check services are asked next; WAIT_FOREVER: none used
    bool reread_waiting;           // a change notice was heard: the addresses are read again once notices fall quiet
    std::uint64_t reread_at;       // reread_waiting: when the addresses are read again
    std::uint64_t reread_latest;   // reread_waiting: the latest reread_at that more notices may give
    std::int32_t detect_due;       // families to detect now (bits 1 << family)
    bool ever_accepted;            // the service has accepted an update in this run
    std::uint64_t accepted_at;     // ever_accepted: when
    bool in_flight;                // an update was handed out and its outcome is not yet in
    std::int32_t tokens;           // updates that may go at once: 0 to UPDATE_BURST
    std::uint64_t refill_at;       // tokens below UPDATE_BURST: when the next one comes
    std::uint64_t backoff_ms;      // the wait after the next failed update
    std::uint64_t backoff_until;   // no update before this after a failure; a new address lifts it
    std::uint64_t pause_until;     // no update before this, at the service's request
    bool stopped;                  // the service refused for good: no update ever
    // What the log was told (follow_addresses), so that each hold is said once.
    std::int32_t said_hold;        // the hold last said (HOLD_...); HOLD_NONE after an update
    std::uint64_t said_until;      // and its end
    bool said_alone;               // a family left out of the updates was said; cleared by a whole one
};

constexpr int SERVICE_PART_SIZE = TEXT_FIELD_SIZE + 8;  // a part of SERVICE's URL, which is shorter

// The update service the agent talks to: the build's, or the one SERVICE
// names (config/service.cpp). The texts point at the build settings or at
// the parts' room below.
struct update_service {
    const char* host;       // connected to: a name, a dotted IPv4 or a bracketed IPv6 address
    const char* host_line;  // the Host line's value
    const char* path;       // the request's path, before its query
    std::int32_t port;      // 0: the build's (http_service_port)
    std::int32_t tls;       // 1: HTTPS
    char url_host[SERVICE_PART_SIZE];
    char url_host_line[SERVICE_PART_SIZE + 16];  // the host and its port
    char url_path[SERVICE_PART_SIZE];
};

struct agent_state {
    // Settings: written by read_config before the Monitor Thread starts, then
    // only read.
    char userid[TEXT_FIELD_SIZE];    // Basic credentials: account name
    char password[TEXT_FIELD_SIZE];  // Basic credentials: password; never logged
    char hostname[TEXT_FIELD_SIZE];  // query key hostname: the record updated
    char tld[TEXT_FIELD_SIZE];       // query key tld
    char myip[TEXT_FIELD_SIZE];      // query key myip
    char mx[TEXT_FIELD_SIZE];        // query key mx
    char backmx[FLAG_FIELD_SIZE];    // query key backmx
    char wildcard[FLAG_FIELD_SIZE];  // query key wildcard
    std::int32_t period_hours;       // hours between cycles; below 1: one cycle
    std::atomic<std::int32_t> verbose;  // highest log level shown; 2: dumps too
    char detect4[TEXT_FIELD_SIZE];   // where myip's IPv4 address comes from: "interface", a URL, or empty
    char detect6[TEXT_FIELD_SIZE];   // the same for the IPv6 address
    address_source source[FAMILY_COUNT];  // the two as read: what every reader past the configuration reads
    std::int32_t check_minutes;      // minutes between two asks of a check service; at least 1
    std::int32_t refresh_days;       // days an unchanged address goes without an update; at least 1
    char service_url[TEXT_FIELD_SIZE];  // SERVICE: the update service's URL, or empty for the build's
    update_service service;          // what the build settings and SERVICE come to

    // The command line: written by main before anything starts, then only read.
    const char* config_path;         // the configuration read: "ZEMORAL.INI", or --config's FILE

    // Run control and log.
    std::atomic<std::int32_t> running;  // 1 while running; cleared by main or a signal
    std::atomic<std::FILE*> log_file;   // ZEMORAL.LOG, or none; opened and closed by main
    std::atomic<std::int32_t> interrupted;  // 1 once a signal's handler has begun: it ends the process
    bool log_write_failed;              // a failed write to ZEMORAL.LOG was reported; under the log lock
    bool console_whole;                 // records reach the console whole (--dry-run: no log file); set before any thread
    std::int32_t log_failure_unsaid;    // errno of that failure until the console has shown it; under the log lock
    bool console_journal;               // standard output is the journal: whole records, priorities; set at start

    // Network: the one connection of the current exchange (main thread).
    std::atomic<std::int32_t> sock;        // socket handle, -1 when none
    unsigned char rx_buf[RX_BUF_SIZE];     // received bytes
    std::int32_t rx_len;                   // valid bytes in rx_buf
    std::int32_t rx_pos;                   // next byte to hand out
    std::int32_t rx_count;                 // bytes of the reply handed out; past REPLY_CAP once too large
    bool rx_closed;                        // the peer ended the data in order (a zero-byte receive)
    std::atomic<std::uint32_t> countdown;  // seconds left for the pending socket call; 0: none
    std::atomic<std::uint32_t> exchange_left;  // seconds left of the exchange's bound; 0: run out, or none
    char exchange_host[TEXT_FIELD_SIZE];   // server of the current exchange, a copy (main thread)
    std::int32_t exchange_overdue;         // 1 once its overrun is logged (main thread)
    int monitor_tid;                       // Monitor Thread, -1 while none
    bool monitor_waiting;                  // it waits for the next exchange's start; under the watchdog's lock

    // The latest reply (main thread): the first bytes of its body in every
    // framing, cut short or whole; emptied when an exchange starts.
    char reply_body[REPLY_BODY_SIZE];
    std::int32_t reply_body_len;           // bytes kept, at most REPLY_BODY_SIZE
    char reply_retry_after[RETRY_AFTER_SIZE];  // its Retry-After value, blanks trimmed; "" none, "?" too long

    // The latest update's verdict (main thread): what the status line tells,
    // and at the end of the run the exit code.
    update_verdict cycle_verdict;

    // Address following: when to detect and when to update (main thread).
    update_schedule schedule;

    // Address detection (main thread).
    int changes_handle;              // routing socket that hears address and route changes; -1 while none
    std::int32_t detect_outage[FAMILY_COUNT];  // 1 once a failed detection is logged, until one succeeds

    // Following a gateway (main thread): its addresses as the latest reading
    // found them, which alone may announce, and the listeners.
    int announce_handle[FAMILY_COUNT];  // listeners of the announcements; -1 while none
    bool gateway_known[FAMILY_COUNT];   // the default gateway was found
    unsigned char gateway_address[FAMILY_COUNT][16];
    int gateway_index[FAMILY_COUNT];    // its interface
};

extern agent_state agent;

// The exchange's receive side and its latest reply back to none, as an
// exchange begins: the buffer empty, nothing handed out or counted, no end
// seen, no body and no Retry-After kept.
void reset_exchange_state();

// ---- build_settings.cpp: what the build was configured with ----------------

extern const char update_host[];  // a host name, a dotted IPv4 or a bracketed IPv6 address
extern const char update_path[];  // the request's path, before its query
extern const int tls_setting;  // 1: the build talks HTTPS, 0: plain HTTP
// How long one family whose address is unknown holds an update of the other
// (10 minutes; a test build may set less): then the known family goes alone.
extern const std::uint64_t family_hold_ms;
// The update service's port (0: the platform's port for the service).
extern const int http_port_setting;
