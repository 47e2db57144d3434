// One update's request: the target of the path and the configured fields,
// the exchange with its repeat once after 401, and the refusal of a target
// that does not fit.
#include "update/update.h"

#include "config/config.h"
#include "diag/diag.h"
#include "net/net.h"  // REQUEST_LINE_SIZE
#include "state/state.h"

#include <cstdio>
#include <cstring>

int build_request_target(char* target, int size)
{
    return build_update_target(target, size, nullptr);
}

int build_update_target(char* target, int size, const char* myip)
{
    query_field fields[QUERY_FIELDS_ROOM];
    int count = query_fields(fields, QUERY_FIELDS_ROOM);
    char separator = '?';
    std::memset(target, 0, static_cast<std::size_t>(size));
    int len = std::snprintf(target, static_cast<std::size_t>(size), "%s", agent.service.path);
    if (len < 0 || len >= size) {  // not even the path fits: the fields would land past the buffer
        std::memset(target, 0, static_cast<std::size_t>(size));
        return 0;
    }
    for (int i = 0; i < count; i++) {
        query_field f = fields[i];
        if (myip != nullptr && std::strcmp(f.key, "myip") == 0)
            f.value = myip;
        if (!is_graph(static_cast<unsigned char>(f.value[0])))
            continue;
        int n = std::snprintf(target + len, static_cast<std::size_t>(size - len), "%c%s=%s", separator, f.key,
                              f.value);
        if (n < 0 || n >= size - len) {  // a target cut short would update the record wrongly
            std::memset(target, 0, static_cast<std::size_t>(size));
            return 0;
        }
        len += n;
        separator = '&';
    }
    return 1;
}

// The request line holds the longest target that its buffer takes.
static_assert(sizeof "GET " - 1 + (REQUEST_TARGET_SIZE - 1) + sizeof " HTTP/1.0\r\n" <= REQUEST_LINE_SIZE);

std::int32_t update_exchange(const char* target)
{
    std::int32_t status = transact(agent.service.host, target);
    if (status == 401)
        status = transact(agent.service.host, target);
    return status;
}

// No exchange for a target that does not fit: the update fails, by its own record.
update_verdict refuse_target()
{
    char msg[LOG_MSG_SIZE + TEXT_FIELD_SIZE];
    std::snprintf(msg, sizeof msg,
                  "*** ERROR - Update of \"%s\" not sent: its request target is longer than %d characters "
                  "(shorten HOSTNAME, TLD, MYIP or MX).",
                  agent.hostname, REQUEST_TARGET_SIZE - 1);
    log_message(0, msg);
    return VERDICT_NOT_SENT;
}
