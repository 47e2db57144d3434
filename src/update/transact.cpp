// One HTTP/1.0 exchange with the update service: the request with Basic
// authentication, then the reply as net's read_reply reads it, which keeps
// the body's first bytes in the agent state for whoever reads the answer.
#include "update/update.h"

#include "state/state.h"
#include "config/config.h"
#include "diag/diag.h"
#include "net/net.h"
#include "platform/platform.h"

#include <cstdio>
#include <cstring>

namespace {

// What follows the head's first lines (send_request_head).
const char* const fixed_headers[] = {
    "Accept: */*\r\n",
    "Accept-Language: en-us,en;q=0.5\r\n",
    "Accept-Charset: ISO-8859-1,utf-8;q=0.7,*;q=0.7\r\n",
    "Connection: keep-alive\r\n",
};

int send_request(const char* request_target)
{
    if (!send_request_head(request_target, agent.service.host_line))
        return 0;
    for (const char* header : fixed_headers)
        if (!soputs(header, 0))
            return 0;

    char line[REQUEST_LINE_SIZE];
    char credentials[LINE_BUF_SIZE];
    std::snprintf(credentials, sizeof credentials, "%s:%s", agent.userid, agent.password);
    char encoded[CREDENTIALS_B64_SIZE];
    base64_encode(credentials, static_cast<std::int32_t>(std::strlen(credentials)), encoded, sizeof encoded);
    std::snprintf(line, sizeof line, "Authorization: Basic %s\r\n", encoded);
    if (!soputs(line, 0))
        return 0;
    std::snprintf(line, sizeof line, "\r\n");
    return soputs(line, 0);
}

}  // namespace

int request_text(const char* request_target, char* out, int size)
{
    int n = std::snprintf(out, static_cast<std::size_t>(size), "GET %s HTTP/1.0\r\nHost: %s\r\n%s", request_target,
                          agent.service.host_line, user_agent_line);
    for (const char* header : fixed_headers)
        if (n >= 0 && n < size)
            n += std::snprintf(out + n, static_cast<std::size_t>(size - n), "%s", header);
    if (n >= 0 && n < size)
        n += std::snprintf(out + n, static_cast<std::size_t>(size - n), "Authorization: Basic ********\r\n\r\n");
    if (n < 0 || n >= size) {
        out[0] = '\0';
        return 0;
    }
    return 1;
}

std::int32_t transact(const char* host, const char* request_target)
{
    if (!connect_socket(host, agent.service.port, agent.service.tls))
        return 0;
    // The request head leaves in one segment; a stack that cannot cork only
    // sends it slower, so its answer is not checked.
    tcpip.so_cork(agent.sock.load(), 1);
    if (!send_request(request_target))
        return 0;
    tcpip.so_cork(agent.sock.load(), 0);
    bool whole = false;
    return read_reply(host, &whole);
}
