// The agent state, defined alone so that every test program links the whole
// agent without main.
#include "agent/state.h"

agent_state agent = {
    .userid = {},
    .password = {},
    .hostname = {},
    .tld = {},
    .myip = "1.1.1.1",
    .mx = {},
    .backmx = "NO",
    .wildcard = "OFF",
    .period_hours = 6,
    .verbose = 0,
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
    .cycle_status = 0,
};
