// The request to an address check service: one plain GET of its URL, without
// credentials (they go to the update service and nowhere else), on a
// connection that ends with the reply, which read_reply reads.
#include "detect/detect.h"

#include "state/state.h"
#include "net/net.h"
#include "platform/platform.h"

#include <cstdio>

namespace {

// What follows the head's first lines (send_request_head).
const char* const check_headers[] = {
    "Accept: */*\r\n",
    "Connection: close\r\n",
    "\r\n",
};

int send_check_request(const char* request_target, const char* host_line)
{
    if (!send_request_head(request_target, host_line))
        return 0;
    for (const char* header : check_headers)
        if (!soputs(header, 0))
            return 0;
    return 1;
}

}  // namespace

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
