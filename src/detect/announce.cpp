// The gateway's announcements: it multicasts one when its public address
// changes (NAT-PMP's form with the new address, PCP's ANNOUNCE), and the
// agent asks again at once. Only the gateway's own are heard; a stranger's
// datagram is read and dropped without waking the schedule.
#include "detect/detect.h"

#include "state/state.h"
#include "diag/diag.h"
#include "platform/platform.h"

#include <cstdio>
#include <cstring>

namespace {

const unsigned char all_hosts4[4] = {224, 0, 0, 1};
const unsigned char all_hosts6[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

constexpr int ANNOUNCE_BUF_SIZE = PCP_MAX_SIZE + 4;  // a longer datagram is told by its length
constexpr int DATAGRAMS_PER_WAKE = 64;               // a flood is read in rounds

bool from_the_gateway(const udp_peer& from)
{
    if (from.version != 4 && from.version != 6)
        return false;
    address_family f = family_of_version(from.version);
    if (!agent.gateway_known[f] || from.port != GATEWAY_PORT)
        return false;
    if (std::memcmp(from.address, agent.gateway_address[f], static_cast<std::size_t>(family_bytes(f))) != 0)
        return false;
    // A link-local address names the gateway only on its own interface.
    bool link_local = f == FAMILY_IPV6 && from.address[0] == 0xfe && (from.address[1] & 0xc0) == 0x80;
    return !link_local || from.scope == agent.gateway_index[FAMILY_IPV6];
}

// Reads what waits on family v's listener: 1 when one of it was the gateway's.
int read_listener(int v)
{
    unsigned char buf[ANNOUNCE_BUF_SIZE];
    int heard = 0;
    for (int n = 0; n < DATAGRAMS_PER_WAKE; n++) {
        udp_peer from{};
        int got = udp.receive(agent.announce_handle[v], buf, sizeof buf, &from);
        if (got == 0)
            break;
        if (got < 0) {
            char msg[LOG_MSG_SIZE];
            std::snprintf(msg, sizeof msg, "*** ERROR %d in announce_wait() reading the gateway's announcements.",
                          udp.error());
            log_message(0, msg);
            udp.close(agent.announce_handle[v]);
            agent.announce_handle[v] = -1;
            break;
        }
        if (got <= ANNOUNCE_BUF_SIZE && announcement_accepted(buf, got, from))
            heard = 1;
    }
    return heard;
}

}  // namespace

int announcement_accepted(const unsigned char* buf, int len, const udp_peer& from)
{
    if (!from_the_gateway(from))
        return 0;
    gateway_answer a{};
    if (from.version == 4 && parse_natpmp_reply(buf, len, &a) && a.result == 0)
        return 1;
    return parse_pcp_announce(buf, len, &a);
}

int announce_open()
{
    if (agent.announce_handle[FAMILY_IPV4] < 0) {
        agent.announce_handle[FAMILY_IPV4] = udp.open_group(4, all_hosts4, ANNOUNCE_PORT);
        if (agent.announce_handle[FAMILY_IPV4] < 0) {
            char msg[LOG_MSG_SIZE];
            std::snprintf(msg, sizeof msg,
                          "*** ERROR %d in announce_open() listening for the gateway's announcements: "
                          "a change is heard only every CHECK minutes.",
                          udp.error());
            log_message(0, msg);
        }
    }
    if (agent.announce_handle[FAMILY_IPV6] < 0) {
        // A host without IPv6 hears the IPv4 announcements alone.
        agent.announce_handle[FAMILY_IPV6] = udp.open_group(6, all_hosts6, ANNOUNCE_PORT);
        if (agent.announce_handle[FAMILY_IPV6] < 0) {
            char msg[LOG_MSG_SIZE];
            std::snprintf(msg, sizeof msg, "No IPv6 listener of the gateway's announcements (error %d).",
                          udp.error());
            log_message(1, msg);
        }
    }
    return announce_listening() ? 1 : 0;
}

bool announce_listening()
{
    return agent.announce_handle[FAMILY_IPV4] >= 0 || agent.announce_handle[FAMILY_IPV6] >= 0;
}

void announce_close()
{
    for (int& h : agent.announce_handle) {
        if (h >= 0)
            udp.close(h);
        h = -1;
    }
}

int announce_wait(int changes_fd, std::uint64_t until_ms)
{
    for (;;) {
        int fds[1 + FAMILY_COUNT] = {changes_fd, agent.announce_handle[FAMILY_IPV4],
                                     agent.announce_handle[FAMILY_IPV6]};
        int ready = udp.wait(fds, 1 + FAMILY_COUNT, until_ms);
        if (ready <= 0)
            return ready;
        int heard = 0;
        for (int v = 0; v < FAMILY_COUNT; v++)
            if ((ready & (2 << v)) != 0 && agent.announce_handle[v] >= 0)
                heard |= read_listener(v);
        if ((ready & 1) != 0)
            return heard ? 3 : 1;
        if (heard)
            return 2;
    }
}
