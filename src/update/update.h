// Update transaction: one HTTP exchange with the update service, the reading
// of the service's answer, and the Base64 encoding of the credentials.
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

// ---- verdict.cpp: the service's answer in the reply body -------------------

// What a code asks of the agent: nothing more, no further update until the
// configuration is mended, or a pause.
enum answer_kind { ANSWER_DONE, ANSWER_STOP, ANSWER_PAUSE };

struct answer_code {
    const char* word;        // the code as the service writes it: "good", "nohost", "conflict A", ...
    answer_kind kind;
    const char* meaning;     // for the log: what it means and, for a failure, what to do
    const char* meaning_at;  // a success's words before the address that followed it
};

constexpr int ANSWER_ADDRESS_SIZE = 46;  // the longest IPv6 text and its NUL
constexpr std::uint32_t PAUSE_MINUTES = 30;  // what "911" and "dnserr" ask for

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
