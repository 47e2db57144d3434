// The lines that every request begins with, the update's and the address
// check's alike: the request line, Host and User-Agent.
#include "net/net.h"

#include <cstdio>

const char user_agent_line[] = "User-Agent: Norvexa - Device Tavelmore - 12.0\r\n";

int send_request_head(const char* request_target, const char* host_line)
{
    char line[REQUEST_LINE_SIZE];
    std::snprintf(line, sizeof line, "GET %s HTTP/1.0\r\n", request_target);
    if (!soputs(line, 1))
        return 0;
    std::snprintf(line, sizeof line, "Host: %s\r\n", host_line);
    if (!soputs(line, 0))
        return 0;
    return soputs(user_agent_line, 0);
}
