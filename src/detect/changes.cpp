// The change socket, hearing that an address or a route changed: the
// kernel's notices on a routing socket of their own, read when the main
// thread's wait finds it readable. Nothing here polls.
#include "detect/detect.h"

#include "state/state.h"
#include "diag/diag.h"
#include "platform/platform.h"

#include <cstdio>

namespace {

constexpr int CHANGES_BUF_SIZE = 32768;
// A storm of notices is read in rounds: what is left keeps the socket
// readable, so the next wait returns at once.
constexpr int DATAGRAMS_PER_READ = 256;

int version_bit(int version)
{
    return version == 4 ? CHANGED_IPV4 : version == 6 ? CHANGED_IPV6 : 0;
}

// The versions that the notices in one datagram touch.
int changes_in(const unsigned char* buf, int len)
{
    int changed = 0;
    netlink_message m;
    for (int pos = 0; next_netlink_message(buf, len, &pos, &m);) {
        address_notice a;
        route_notice r;
        if (parse_address_message(m, &a))
            changed |= version_bit(a.version);
        // The local table follows the addresses, whose own notices say it.
        else if (parse_route_message(m, &r) && r.table != NL_TABLE_LOCAL)
            changed |= version_bit(r.version);
    }
    return changed;
}

}  // namespace

int changes_open()
{
    if (agent.changes_handle >= 0)
        return 1;
    int h = netlink.open(1);
    if (h < 0) {
        char msg[LOG_MSG_SIZE];
        // The log's text keeps the name the function has always had there.
        std::snprintf(msg, sizeof msg, "*** ERROR %d in watch_open() opening the routing socket.", netlink.error());
        log_message(0, msg);
        return 0;
    }
    agent.changes_handle = h;
    return 1;
}

int changes_descriptor()
{
    return agent.changes_handle >= 0 ? netlink.descriptor(agent.changes_handle) : -1;
}

int changes_read()
{
    if (agent.changes_handle < 0)
        return -1;
    unsigned char buf[CHANGES_BUF_SIZE];
    int changed = 0;
    for (int n = 0; n < DATAGRAMS_PER_READ; n++) {
        int got = netlink.receive(agent.changes_handle, buf, sizeof buf, 0);
        if (got == 0)
            break;
        if (got > 0) {
            changed |= changes_in(buf, got);
            continue;
        }
        // Notices lost to a full socket, or one cut short: what changed is
        // unknown, so both versions may have.
        int err = netlink.error();
        if (err == NL_NOTICES_DROPPED || err == NL_DATAGRAM_TRUNCATED) {
            changed |= CHANGED_IPV4 | CHANGED_IPV6;
            continue;
        }
        char msg[LOG_MSG_SIZE];
        std::snprintf(msg, sizeof msg, "*** ERROR %d in watch_read() reading the routing socket.", err);
        log_message(0, msg);
        return -1;
    }
    return changed;
}

void changes_close()
{
    if (agent.changes_handle < 0)
        return;
    netlink.close(agent.changes_handle);
    agent.changes_handle = -1;
}
