// The reply of an HTTP/1.0 exchange, read from the connection: the status
// line, the header block and the body in whichever of three framings the
// headers announce (chunked, Content-Length, or until the close), whose first
// bytes are kept in the agent state with its Retry-After value. The update and
// the address check both read their replies here.
#include "net/net.h"

#include "state/state.h"
#include "config/config.h"
#include "diag/diag.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

struct reply_head {
    bool chunked = false;
    std::int32_t content_length = -1;  // -1: none
};

// A Retry-After value, kept for the cycle, which reads a 429's pause from it.
void keep_retry_after(const char* value)
{
    while (*value != '\0' && static_cast<unsigned char>(*value) <= 0x20)
        value++;
    std::size_t n = std::strlen(value);
    while (n > 0 && static_cast<unsigned char>(value[n - 1]) <= 0x20)
        n--;
    std::memset(agent.reply_retry_after, 0, sizeof agent.reply_retry_after);
    // A value too long for any date is none of its forms: cut, it might read as one.
    if (n >= sizeof agent.reply_retry_after)
        agent.reply_retry_after[0] = '?';
    else
        std::memcpy(agent.reply_retry_after, value, n);
}

// One header line: the framing it announces, if any.
void read_header(const char* line, reply_head& head)
{
    if (strncasecmp(line, "retry-after:", 12) == 0)
        keep_retry_after(line + 12);
    if (strncasecmp(line, "content-length: ", 16) == 0)
        head.content_length = read_decimal(line + 16);
    if (strncasecmp(line, "transfer-encoding: ", 19) == 0) {
        char coding[LOG_MSG_SIZE];
        std::memset(coding, 0, sizeof coding);
        std::memcpy(coding, line + 19, strnlen(line + 19, sizeof coding - 1));
        for (char* p = coding; *p != '\0'; p++)
            if (*p >= 'A' && *p <= 'Z')
                *p = static_cast<char>(*p - 'A' + 'a');
        if (std::strstr(coding, "chunked") != nullptr)
            head.chunked = true;
    }
}

void read_headers(char* line, reply_head& head)
{
    for (;;) {
        int n = sogetline(line, LINE_BUF_SIZE);
        if (n == -1)
            return;
        log_line_dump("SHDR> ", line, n);
        read_header(line, head);
        rtrim_controls(line);
        if (line[0] == '\0')
            return;
    }
}

// A zero-filled body buffer, or none after the allocation message or when
// the size would take the reply past its cap (refused before any allocation).
unsigned char* alloc_body(std::int32_t size)
{
    if (!soroom(size))
        return nullptr;
    void* body = size < 0 ? nullptr : std::calloc(static_cast<std::size_t>(size), 1);
    if (body == nullptr) {
        int err = size < 0 ? ENOMEM : errno;  // a negative size is never allocated
        char msg[LOG_MSG_SIZE];
        std::snprintf(msg, sizeof msg, "*** ERROR %d trying to allocate %d bytes of memory in transact().", err,
                      size);
        log_message(0, msg);
        close_connection();
    }
    return static_cast<unsigned char*>(body);
}

// Logs each line of a body read in full (its line feed included, and a last
// piece without one) as a line read line by line is logged.
void log_body_lines(const unsigned char* body, std::int32_t size)
{
    if (agent.verbose.load() < 1)
        return;
    std::int32_t start = 0;
    while (start < size) {
        std::int32_t end = start;
        while (end < size && body[end] != '\n')
            end++;
        if (end < size)
            end++;
        // The log copy never looks past 255 bytes of a line.
        char line[LOG_MSG_SIZE];
        std::memset(line, 0, sizeof line);
        std::int32_t n = end - start < LOG_MSG_SIZE - 1 ? end - start : LOG_MSG_SIZE - 1;
        std::memcpy(line, body + start, static_cast<std::size_t>(n));
        log_line("SBDY> ", line);
        start = end;
    }
}

// Keeps the body's first bytes as the latest reply's, up to the bound.
void keep_body(const void* data, std::int32_t count)
{
    std::int32_t room = REPLY_BODY_SIZE - agent.reply_body_len;
    if (count > room)
        count = room;
    if (count <= 0)
        return;
    std::memcpy(agent.reply_body + agent.reply_body_len, data, static_cast<std::size_t>(count));
    agent.reply_body_len += count;
}

// Reads exactly size bytes into body, keeping what came of them even when the
// connection ends first; false once it is gone.
bool read_exactly(unsigned char* body, std::int32_t size)
{
    std::int32_t count = 0;
    for (; count < size; count++) {
        int c = sogetc();
        if (c == -1)
            break;
        body[count] = static_cast<unsigned char>(c);
    }
    keep_body(body, count);
    return count == size;
}

// Each body reader says whether the body came whole: a check must not take
// an address from one cut short.
bool read_chunked_body(char* line)
{
    bool whole = false;
    while (agent.running.load()) {
        int n = sogetline(line, LINE_BUF_SIZE);
        if (n == -1)
            break;
        std::int32_t size = read_hex(line);
        char msg[LOG_MSG_SIZE];
        std::snprintf(msg, sizeof msg, "Chunk Size = %d.", size);
        log_message(1, msg);
        hex_dump(line, n);
        if (size == 0) {
            whole = true;
            break;
        }
        unsigned char* body = alloc_body(size);
        if (body == nullptr)
            return false;
        if (!read_exactly(body, size)) {  // the socket layer has closed it
            std::free(body);
            return false;
        }
        log_body_lines(body, size);
        hex_dump(body, size);
        std::free(body);
        sogets(line, LINE_BUF_SIZE);
    }
    close_connection();
    return whole;
}

bool read_counted_body(std::int32_t length)
{
    unsigned char* body = alloc_body(length);
    if (body == nullptr)
        return false;
    if (!read_exactly(body, length)) {
        std::free(body);
        return false;
    }
    log_body_lines(body, length);
    hex_dump(body, length);
    std::free(body);
    close_connection();
    return true;
}

// Without a length the close ends the body: whole when the peer closed in
// order, not when a reset, a failure or the watchdog's cancel ended it.
bool read_line_body(char* line)
{
    if (!agent.running.load())
        return false;
    for (;;) {
        int n = sogets(line, LINE_BUF_SIZE);
        if (n == -1)
            return agent.rx_closed;
        keep_body(line, n);
        log_line_dump("SBDY> ", line, n);
        if (!agent.running.load())
            return false;
    }
}

}  // namespace

std::int32_t read_reply(const char* host, bool* whole)
{
    *whole = false;
    char line[LINE_BUF_SIZE];
    int n = sogetline(line, sizeof line);
    if (n == -1)
        return 0;
    log_line_dump("SRSP> ", line, n);
    std::int32_t status = 0;
    if (const char* blank = std::strchr(line, ' '))
        status = read_decimal(blank + 1);

    reply_head head;
    read_headers(line, head);

    if (head.chunked)
        *whole = read_chunked_body(line);
    else if (head.content_length != -1)
        *whole = read_counted_body(head.content_length);
    else
        *whole = read_line_body(line);
    if (agent.rx_count > REPLY_CAP) {
        *whole = false;
        char msg[LOG_MSG_SIZE];
        std::snprintf(msg, sizeof msg, "*** ERROR - Reply from \"%s\" is larger than %d bytes.", host, REPLY_CAP);
        log_message(0, msg);
    }
    return status;
}
