// The agent state, defined alone so that every test program links the whole
// agent without main. The settings start empty and zero: read_config gives
// them their starting values from the settings table (config/settings.cpp)
// before anything reads them.
#include "agent/state.h"

agent_state agent = {
    .userid = {},
    .password = {},
    .hostname = {},
    .tld = {},
    .myip = {},
    .mx = {},
    .backmx = {},
    .wildcard = {},
    .period_hours = 0,
    .verbose = 0,
    .detect4 = {},
    .detect6 = {},
    .check_minutes = 0,
    .refresh_days = 0,
    .running = 1,
    .log_file = nullptr,
    .interrupted = 0,
    .log_write_failed = false,
    .sock = -1,
    .rx_buf = {},
    .rx_len = 0,
    .rx_pos = 0,
    .rx_count = 0,
    .countdown = 0,
    .exchange_left = 0,
    .exchange_host = "",
    .exchange_overdue = 0,
    .monitor_tid = -1,
    .monitor_waiting = false,
    .reply_body = {},
    .reply_body_len = 0,
    .cycle_status = 0,
    .cycle_result = CYCLE_FAILED,
    .schedule = {},
    .watch_handle = -1,
    .detect_outage = {},
};
