// Updates: one update's request and exchange, the service's answer, its verdict and exit code.
// Also the Base64 encoding of the credentials and a 429's Retry-After.
#pragma once

#include "config/config.h"

#include <cstdint>

// ---- transact.cpp ---------------------------------------------------------

// The Authorization line of the longest credentials (255 bytes, 340 in
// Base64) fits a REQUEST_LINE_SIZE line (net/net.h).
constexpr int CREDENTIALS_B64_SIZE = 512;

// One exchange with the update service at host, on the port, TLS and Host
// line of agent.service; the reply's status (0: none), as read_reply reads it.
std::int32_t transact(const char* host, const char* request_target);
// The request head that transact sends for request_target, its
// Authorization line masked as the log shows it; 0 when size cannot hold it.
int request_text(const char* request_target, char* out, int size);

// ---- update_request.cpp: one update's request -----------------------------

// The longest target that the request line takes: 1008 characters. The
// configuration's fields make a query of up to 565; the path has the rest.
constexpr int REQUEST_TARGET_SIZE = 1009;

// The path and the query of the configured fields; 0, and the target empty,
// when they do not fit in size.
int build_request_target(char* target, int size);
// The same with myip in place of MYIP's value (none: MYIP's).
int build_update_target(char* target, int size, const char* myip);
// One update: the exchange, and its repeat once after 401; the status.
std::int32_t update_exchange(const char* target);
// No exchange for a target that does not fit: the update fails, by its own record.
update_verdict refuse_target();

// ---- outcome.cpp: an update's verdict, and the exit code it comes to --------

// The exit code of a service that refuses the update until the configuration
// is mended: "not configured", which systemd's unit does not restart.
constexpr int EXIT_NOT_CONFIGURED = 6;

// The verdict of the update that status ended: a status outside 200 to 299
// is a failure, logged (429: the service's pause, as long as it asks); a 2xx
// one is read by the service's answer in the kept body, each host's logged,
// when its first word is one of the codes. sent is the myip that the update
// carried (nullptr or "": none).
update_verdict report_cycle(std::int32_t status, const char* sent);
// 0 after an update that was done, EXIT_NOT_CONFIGURED after one that stopped, else 8.
int cycle_exit_code(const update_verdict& verdict);

// ---- verdict.cpp: the service's answer in the reply body -------------------

struct answer_code {
    const char* word;        // the code as the service writes it: "good", "nohost", "conflict A", ...
    verdict_kind kind;       // what it makes of the update: VERDICT_DONE, VERDICT_STOPPED or VERDICT_PAUSED
    const char* meaning;     // for the log: what it means and, for a failure, what to do
    const char* meaning_at;  // a success's words before the address that followed it
};

constexpr int ANSWER_ADDRESS_SIZE = 46;  // the longest IPv6 text and its NUL
constexpr std::uint32_t PAUSE_MINUTES = 30;  // what "911" and "dnserr" ask for
constexpr std::uint64_t MS_PER_MINUTE = 60000;
constexpr std::uint64_t PAUSE_MS = PAUSE_MINUTES * MS_PER_MINUTE;

struct host_answer {
    const answer_code* code;            // none: no line, or none of the codes
    char address[ANSWER_ADDRESS_SIZE];  // what followed a success that looks like an address; "" if none
    char second[ANSWER_ADDRESS_SIZE];   // the second of a pair "a,b" that followed it; "" if none
};

// The code that is the first word of the body (the first two for a code of
// two words, "conflict A"), or none: a body that does not begin with one of
// the codes is not such an answer at all.
const answer_code* answer_code_of_body(const char* body, std::int32_t len);
// The answers of the body's first count lines that hold a word, one for each
// host name in order; a host past the body's last line gets none. sent is the
// update's myip (comma-separated; nullptr or "": none): a "good 127.0.0.1"
// for an update that did not send 127.0.0.1 is the refusal it stands for.
void read_answers(const char* body, std::int32_t len, host_answer* out, int count, const char* sent);

// ---- retry_after.cpp: the pause that a 429 reply asks for -------------------

constexpr std::int64_t RETRY_AFTER_MIN_S = 60;     // the shortest pause kept: a minute
constexpr std::int64_t RETRY_AFTER_MAX_S = 86400;  // the longest: a day

// The seconds from now_s (the wall clock, seconds since the epoch) until the
// time that a Retry-After value names: a count of seconds (one past a day
// reads as a day or more), or an HTTP date's distance (0 once it is past);
// -1 for an empty value or one of neither form.
std::int64_t retry_after_seconds(const char* value, std::int64_t now_s);

// ---- base64.cpp -----------------------------------------------------------

int base64_encode(const void* data, std::int32_t length, char* out, std::int32_t out_size);
char base64_digit(int value);
