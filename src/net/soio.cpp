// Buffered socket I/O: whole strings out, bytes and lines in through the
// 4096-byte receive buffer, every blocking call under the watchdog; and the
// log's record of each protocol line, sent or received.
#include "net/net.h"

#include "state/state.h"
#include "diag/diag.h"
#include "platform/platform.h"

#include <cstdio>
#include <cstring>

namespace {

const char auth_prefix[] = "Authorization: Basic ";
constexpr std::size_t AUTH_PREFIX_LEN = sizeof auth_prefix - 1;  // 21

// The reply is too large: marked so for transact's message, and its
// connection ends, the rest of it unread.
void refuse_reply()
{
    agent.rx_count = REPLY_CAP + 1;
    agent.rx_pos = 0;
    agent.rx_len = 0;
    if (agent.sock.load() != -1)
        close_connection();
}

// The next byte of the buffer, counted against the cap: a reply that goes on
// past REPLY_CAP ends here.
int hand_out()
{
    if (agent.rx_count >= REPLY_CAP) {
        refuse_reply();
        return -1;
    }
    agent.rx_count++;
    return agent.rx_buf[agent.rx_pos++];
}

// The Authorization line as the log shows it: the prefix, eight asterisks in
// place of the credentials, then the line's own trailing control bytes.
void mask_credentials(char* masked, std::size_t size, const char* text)
{
    std::size_t len = std::strlen(text);
    std::size_t end = len;
    while (end > AUTH_PREFIX_LEN && static_cast<unsigned char>(text[end - 1]) < 0x20)
        end--;
    std::snprintf(masked, size, "%s********%s", auth_prefix, text + end);
}

void log_sent(const char* text, int request_line)
{
    char masked[LOG_MSG_SIZE];
    if (std::strncmp(text, auth_prefix, AUTH_PREFIX_LEN) == 0) {
        mask_credentials(masked, sizeof masked, text);
        text = masked;
    }
    log_line_dump(request_line ? "CREQ> " : "CHDR> ", text, static_cast<int>(std::strlen(text)));
}

}  // namespace

void log_line(const char* prefix, const char* line)
{
    char copy[LOG_MSG_SIZE];
    make_log_copy(copy, sizeof copy, line);
    char msg[LOG_MSG_SIZE];
    if (std::snprintf(msg, sizeof msg, "%s%s", prefix, copy) >= 0)
        log_message(1, msg);
}

void log_line_dump(const char* prefix, const char* line, int count)
{
    log_line(prefix, line);
    hex_dump(line, count);
}

void close_connection()
{
    if (agent.sock.load() != -1)
        tcpip.soclose(agent.sock.load());
    agent.sock.store(-1);
    end_exchange();
}

int soputs(const char* text, int request_line)
{
    const char* p = text;
    int remaining = static_cast<int>(std::strlen(text));
    while (remaining != 0) {
        arm_call();
        int n = tcpip.send(agent.sock.load(), p, remaining, 0);
        disarm_call();
        if (n < 0) {
            char msg[LOG_MSG_SIZE];
            std::snprintf(msg, sizeof msg, "*** ERROR %d in soputs() sending %d bytes to socket %d.",
                          tcpip.sock_errno(), remaining, agent.sock.load());
            log_message(0, msg);
            close_connection();
            return 0;
        }
        if (n > remaining)  // a stack that claims more than it was given
            n = remaining;
        p += n;
        remaining -= n;
    }
    log_sent(text, request_line);
    return 1;
}

int sogetc()
{
    if (agent.rx_pos < agent.rx_len)
        return hand_out();
    agent.rx_pos = 0;
    agent.rx_len = 0;
    if (agent.sock.load() == -1)
        return -1;

    arm_call();
    int n = tcpip.recv(agent.sock.load(), agent.rx_buf, RX_BUF_SIZE, 0);
    disarm_call();
    if (n > 0) {
        agent.rx_len = n > RX_BUF_SIZE ? RX_BUF_SIZE : n;
        agent.rx_pos = 0;
        return hand_out();
    }
    if (n == 0) {
        agent.rx_closed = true;
        log_message(1, "Zero bytes received in sogetc().");
    } else {
        int code = tcpip.sock_errno();
        if (code == SOCECONNRESET) {
            log_message(1, "Connection closed by server.");
        } else {
            char msg[LOG_MSG_SIZE];
            std::snprintf(msg, sizeof msg, "*** ERROR %d in sogetc() reading socket %d.", code, agent.sock.load());
            log_message(0, msg);
        }
    }
    close_connection();
    return -1;
}

int sogets(char* buf, int size)
{
    std::memset(buf, 0, static_cast<std::size_t>(size));
    if (agent.sock.load() == -1)
        return -1;
    int i = 0;
    for (;;) {
        if (i >= size - 1)
            return i;
        int c = sogetc();
        if (c == -1)
            return i > 0 ? i : -1;
        buf[i++] = static_cast<char>(c);
        if (c == '\n')
            return i;
    }
}

int sogetline(char* buf, int size)
{
    int n = sogets(buf, size);
    if (n == size - 1 && buf[n - 1] != '\n') {
        int c = 0;
        while (c != '\n' && c != -1)
            c = sogetc();
    }
    return n;
}

int soroom(std::int32_t size)
{
    if (size <= REPLY_CAP - agent.rx_count)
        return 1;
    refuse_reply();
    return 0;
}
