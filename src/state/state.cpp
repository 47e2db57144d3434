// The agent state, defined alone so that every test program links the whole
// agent without main. The settings start empty and zero: read_config gives
// them their starting values from the settings table (config/settings.cpp)
// before anything reads them.
#include "state/state.h"

#include <cstring>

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
    .source = {},
    .check_minutes = 0,
    .refresh_days = 0,
    .service_url = {},
    .service = {.host = update_host, .host_line = update_host, .path = update_path, .port = 0, .tls = 0,
                .url_host = {}, .url_host_line = {}, .url_path = {}},
    .config_path = "ZEMORAL.INI",
    .running = 1,
    .log_file = nullptr,
    .interrupted = 0,
    .log_write_failed = false,
    .console_whole = false,
    .log_failure_unsaid = 0,
    .console_journal = false,
    .sock = -1,
    .rx_buf = {},
    .rx_len = 0,
    .rx_pos = 0,
    .rx_count = 0,
    .rx_closed = false,
    .countdown = 0,
    .exchange_left = 0,
    .exchange_host = "",
    .exchange_overdue = 0,
    .monitor_tid = -1,
    .monitor_waiting = false,
    .reply_body = {},
    .reply_body_len = 0,
    .reply_retry_after = {},
    .cycle_verdict = VERDICT_NOT_SENT,
    .schedule = {},
    .changes_handle = -1,
    .detect_outage = {},
    .announce_handle = {-1, -1},
    .gateway_known = {},
    .gateway_address = {},
    .gateway_index = {},
};

void reset_exchange_state()
{
    std::memset(agent.rx_buf, 0, sizeof agent.rx_buf);
    agent.rx_len = 0;
    agent.rx_pos = 0;
    agent.rx_count = 0;
    agent.rx_closed = false;
    std::memset(agent.reply_body, 0, sizeof agent.reply_body);
    agent.reply_body_len = 0;
    std::memset(agent.reply_retry_after, 0, sizeof agent.reply_retry_after);
}
