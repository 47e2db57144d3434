// Network transport: the server connection, its buffered I/O, the HTTP reply reader and the watchdog.
// The watchdog cancels a socket call stuck for 30 seconds; the stack itself
// is the platform's (platform/platform.h).
#pragma once

#include <cstdint>

constexpr std::uint32_t SOCKET_TIMEOUT_S = 30;     // armed before each blocking call
constexpr std::uint32_t EXCHANGE_TIMEOUT_S = 120;  // from connect_socket to the close
// The most bytes one reply may have, status line, headers and body together;
// the update service's reply is a few hundred.
constexpr std::int32_t REPLY_CAP = 1 << 20;

// ---- connect.cpp ----------------------------------------------------------

// name: a host name, a dotted IPv4 address or a bracketed IPv6 one; port 0:
// the update service's port (http_service_port). secure 1: the connection
// speaks TLS, and its peer's certificate must carry name. 1 connected, 0 failed.
int connect_socket(const char* name, int port, int secure = 0);
// The port that 0 stands for: the build's setting when it names one, else the
// services database's HTTP service ("www-http", "http", "www"; for TLS
// "https"), else 80 (443). Host byte order.
int http_service_port(int port_setting, int secure);

// ---- soio.cpp -------------------------------------------------------------

int soputs(const char* text, int request_line);  // 1 all sent, 0 failed
int sogetc();                                     // next byte 0..255, or -1
int sogets(char* buf, int size);                  // bytes stored, or -1
// A whole line as sogets reads it; of a line longer than the buffer the rest
// is read and dropped, so that its end is never taken for a line of its own.
int sogetline(char* buf, int size);
// Closes the connection, if one is open, and sets sock to -1: the exchange
// ends with it (end_exchange).
void close_connection();
// 1 when size more bytes keep the reply within REPLY_CAP; 0 (the connection
// closed, the reply marked as too large) when they would not.
int soroom(std::int32_t size);
// The record of a protocol line, sent or received: prefix ("CREQ> ",
// "SHDR> ", ...) and the line's log copy, at level 1.
void log_line(const char* prefix, const char* line);
// The same, then the line's count bytes dumped (level 2).
void log_line_dump(const char* prefix, const char* line, int count);

// ---- request.cpp ----------------------------------------------------------

// Room for the request line of the longest target, and for each header line.
constexpr int REQUEST_LINE_SIZE = 1024;

// The request line for request_target, the Host line (host_line) and the
// User-Agent line, sent with soputs; 1 all sent, 0 failed (the connection
// closed).
int send_request_head(const char* request_target, const char* host_line);
extern const char user_agent_line[];  // as send_request_head sends it, for a head shown instead

// ---- reply.cpp ------------------------------------------------------------

constexpr int LINE_BUF_SIZE = 2048;  // each received line

// The reply of a connection whose request has gone: status line, headers and
// body; its status, 0 when none came; *whole whether the body came whole and
// within the cap (host names the peer in the message of a reply past it). The
// body's first bytes, as far as they came, are in agent.reply_body afterwards,
// and a Retry-After value in agent.reply_retry_after. The connection is closed
// after it, unless `running` was cleared while a body read to the close.
std::int32_t read_reply(const char* host, bool* whole);

// ---- monitor.cpp ----------------------------------------------------------

void monitor_tick();  // one second of the watchdog, without the pause
// The exchange with host begins: its calls share EXCHANGE_TIMEOUT_S seconds,
// counted from here by the Monitor Thread, which this wakes if it is waiting.
void start_exchange(const char* host);
// The exchange is over: with nothing armed, the Monitor Thread then waits for
// the next start_exchange (or the stop event) without waking.
void end_exchange();
// Around each blocking call on sock: arms the watchdog with the smaller of
// SOCKET_TIMEOUT_S and what is left of the exchange (a call past the exchange's
// end fails at once), and disarms it, withdrawing a cancel that came too late.
void arm_call();
void disarm_call();
void monitor_thread(void* arg);
// The Monitor Thread's stack as asked of control.beginthread: 32678 bytes,
// what the agent has always asked for (not 32 KiB mistyped). The platform
// raises it to the system's least and to 64 KiB at least, so it is not what
// the thread gets.
constexpr int MONITOR_STACK_REQUEST = 32678;
