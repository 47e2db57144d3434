// The two HTTP/1.0 exchanges: the update service's request with Basic
// authentication, and an address check's plain one; each then reads its reply
// with net's read_reply, which keeps the body's first bytes in the agent state
// for whoever reads the answer.
#include "update/update.h"

#include "state/state.h"
#include "config/config.h"
#include "diag/diag.h"
#include "net/net.h"
#include "platform/platform.h"

#include <cstdio>
#include <cstring>

namespace {

const char user_agent[] = "User-Agent: Norvexa - Device Tavelmore - 12.0\r\n";

const char* const fixed_headers[] = {
    user_agent,
    "Accept: */*\r\n",
    "Accept-Language: en-us,en;q=0.5\r\n",
    "Accept-Charset: ISO-8859-1,utf-8;q=0.7,*;q=0.7\r\n",
    "Connection: keep-alive\r\n",
};

// The request line and the Host line that every request begins with.
int send_head(const char* request_target, const char* host_line)
{
    char line[REQUEST_LINE_SIZE];
    std::snprintf(line, sizeof line, "GET %s HTTP/1.0\r\n", request_target);
    if (!soputs(line, 1))
        return 0;
    std::snprintf(line, sizeof line, "Host: %s\r\n", host_line);
    return soputs(line, 0);
}

int send_request(const char* request_target)
{
    if (!send_head(request_target, agent.service.host_line))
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

// An address check: no credentials (they go to the update service and
// nowhere else), and a connection that ends with the reply.
int send_check_request(const char* request_target, const char* host_line)
{
    static const char* const check_headers[] = {
        user_agent,
        "Accept: */*\r\n",
        "Connection: close\r\n",
        "\r\n",
    };
    if (!send_head(request_target, host_line))
        return 0;
    for (const char* header : check_headers)
        if (!soputs(header, 0))
            return 0;
    return 1;
}

}  // namespace

int request_text(const char* request_target, char* out, int size)
{
    int n = std::snprintf(out, static_cast<std::size_t>(size), "GET %s HTTP/1.0\r\nHost: %s\r\n", request_target,
                          agent.service.host_line);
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

std::int32_t check_request(const url_parts& url)
{
    // connect_socket takes an IPv6 literal in its brackets, as the Host line does.
    char host[URL_HOST_SIZE + 2];
    std::snprintf(host, sizeof host, url.ipv6_literal ? "[%s]" : "%s", url.host);
    char host_line[URL_HOST_SIZE + 8];
    if (url.port == (url.tls ? 443 : 80))
        std::snprintf(host_line, sizeof host_line, "%s", host);
    else
        std::snprintf(host_line, sizeof host_line, "%s:%d", host, url.port);
    if (!connect_socket(host, url.port, url.tls ? 1 : 0))
        return 0;
    tcpip.so_cork(agent.sock.load(), 1);
    if (!send_check_request(url.path, host_line))
        return 0;
    tcpip.so_cork(agent.sock.load(), 0);
    // What came of a body cut short is no answer: it may end in an address cut short.
    bool whole = false;
    std::int32_t status = read_reply(host, &whole);
    return whole ? status : 0;
}
