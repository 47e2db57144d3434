// The agent state: the one process-wide record that every subsystem reads,
// its sizes, and the build settings. Subsystems include this header, never
// agent.h, which is the interface of the cycle that drives them.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>

// ---- state.cpp: the agent state -------------------------------------------

constexpr int TEXT_FIELD_SIZE = 256;  // userid, password, hostname, tld, myip, mx
constexpr int FLAG_FIELD_SIZE = 8;    // backmx, wildcard
constexpr int RX_BUF_SIZE = 4096;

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

    // Run control and log.
    std::atomic<std::int32_t> running;  // 1 while running; cleared by main or a signal
    std::atomic<std::FILE*> log_file;   // ZEMORAL.LOG, or none; opened and closed by main
    std::atomic<std::int32_t> interrupted;  // 1 once a signal's handler has begun: it ends the process
    bool log_write_failed;              // a failed write to ZEMORAL.LOG was reported; under the log lock

    // Network: the one connection of the current exchange (main thread).
    std::atomic<std::int32_t> sock;        // socket handle, -1 when none
    unsigned char rx_buf[RX_BUF_SIZE];     // received bytes
    std::int32_t rx_len;                   // valid bytes in rx_buf
    std::int32_t rx_pos;                   // next byte to hand out
    std::int32_t rx_count;                 // bytes of the reply handed out; past REPLY_CAP once too large
    std::atomic<std::uint32_t> countdown;  // seconds left for the pending socket call; 0: none
    std::atomic<std::uint32_t> exchange_left;  // seconds left of the exchange's bound; 0: run out, or none
    const char* exchange_host;             // server of the current exchange (main thread)
    std::int32_t exchange_overdue;         // 1 once its overrun is logged (main thread)
    int monitor_tid;                       // Monitor Thread, -1 while none
    bool monitor_waiting;                  // it waits for the next exchange's start; under the watchdog's lock

    // The status that ended the latest cycle (0: no status line); main thread.
    std::int32_t cycle_status;
};

extern agent_state agent;

// ---- build_settings.cpp: what the build was configured with ----------------

extern const char update_host[];
extern const int tls_setting;  // 1: the build talks HTTPS, 0: plain HTTP
