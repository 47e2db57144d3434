// Another host's address on the same LAN: the /64 prefix that the
// interface's stable public address carries, and that host's fixed
// interface identifier, so a renumbered prefix moves its record too.
#include "detect/detect.h"

#include "diag/diag.h"

#include <cstdio>
#include <cstring>

void join_host_id(detected_address* a, const unsigned char* id)
{
    char own[ADDRESS_TEXT_SIZE];
    std::memcpy(own, a->text, sizeof own);
    std::memcpy(a->bytes + 8, id + 8, 8);
    format_address(6, a->bytes, a->text, sizeof a->text);
    char host[ADDRESS_TEXT_SIZE];
    format_address(6, id, host, sizeof host);
    char msg[LOG_MSG_SIZE];
    std::snprintf(msg, sizeof msg, "IPv6 address %s made of the prefix of %s and the host identifier %s.", a->text,
                  own, host);
    log_message(1, msg);
}
