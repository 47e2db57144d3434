// The public IPv4 address that the LAN's gateway reports: asked over PCP
// (a short-lived MAP whose answer names it, removed again at once), then
// over NAT-PMP, each with the retransmissions of its own protocol and a
// bound on the whole, then over UPnP IGD where the build has it. Only a datagram from the gateway's address and port
// that answers the request sent is read as an answer.
#include "detect/detect.h"

#include "state/state.h"
#include "config/config.h"
#include "diag/diag.h"
#include "platform/platform.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// NAT-PMP: 250 ms before the first repetition, doubled each time; five
// sends fit the bound, where the protocol's nine would hold the agent a minute.
constexpr std::uint64_t NATPMP_FIRST_MS = 250;
constexpr std::uint64_t NATPMP_BOUND_MS = 4000;
// PCP: 3 s, doubled, each within 10% of its value; two sends fit the bound.
constexpr std::uint64_t PCP_FIRST_MS = 3000;
constexpr std::uint64_t PCP_BOUND_MS = 7000;
constexpr std::uint64_t PCP_REMOVE_MS = 1000;
constexpr std::uint32_t PCP_LIFETIME = 120;  // seconds: gone soon even if the removal is lost
constexpr int UDP_PROTOCOL = 17;
// Room for the longest PCP message and one byte more, so that a longer
// datagram is told by its length, never read past.
constexpr int DATAGRAM_SIZE = PCP_MAX_SIZE + 4;
constexpr int DATAGRAMS_PER_WAKE = 64;  // a flood is read in rounds
constexpr int IPV4_TEXT_SIZE = 16;      // the longest dotted address and its end

enum query_state { Q_ANSWER, Q_SILENT, Q_NOT_SPOKEN, Q_FAILED };

struct query {
    query_state state;
    gateway_answer answer;
    int err;
};

// The judge of one datagram: PCP_ANSWER, PCP_NOT_OURS or PCP_NOT_SPOKEN.
using judge_fn = pcp_verdict (*)(const unsigned char* buf, int len, const void* request, gateway_answer* out);

pcp_verdict judge_natpmp(const unsigned char* buf, int len, const void*, gateway_answer* out)
{
    return parse_natpmp_reply(buf, len, out) ? PCP_ANSWER : PCP_NOT_OURS;
}

pcp_verdict judge_pcp(const unsigned char* buf, int len, const void* request, gateway_answer* out)
{
    return parse_pcp_map_reply(buf, len, *static_cast<const pcp_map*>(request), out);
}

bool from_gateway(const udp_peer& from, const unsigned char* gateway)
{
    return from.version == 4 && from.port == GATEWAY_PORT && std::memcmp(from.address, gateway, 4) == 0;
}

// Within 10% either way, so that many hosts do not ask in step.
std::uint64_t jittered(std::uint64_t ms)
{
    unsigned char r[2] = {};
    if (!udp.random(r, 2))
        return ms;
    std::uint64_t permille = 900 + static_cast<std::uint64_t>(r[0] << 8 | r[1]) % 201;
    return ms * permille / 1000;
}

// Reads what waits on h: Q_ANSWER with *out, Q_NOT_SPOKEN, Q_FAILED, or
// Q_SILENT when nothing of it answers.
query_state read_waiting(int h, const unsigned char* gateway, judge_fn judge, const void* request,
                         gateway_answer* out, int* err)
{
    unsigned char buf[DATAGRAM_SIZE];
    for (int n = 0; n < DATAGRAMS_PER_WAKE; n++) {
        udp_peer from{};
        int got = udp.receive(h, buf, sizeof buf, &from);
        if (got == 0)
            return Q_SILENT;
        if (got < 0) {
            *err = udp.error();
            // The gateway's port is closed: it does not speak this one.
            return *err == ECONNREFUSED ? Q_NOT_SPOKEN : Q_FAILED;
        }
        if (got > DATAGRAM_SIZE || !from_gateway(from, gateway))
            continue;
        pcp_verdict v = judge(buf, got, request, out);
        if (v == PCP_ANSWER)
            return Q_ANSWER;
        if (v == PCP_NOT_SPOKEN)
            return Q_NOT_SPOKEN;
    }
    return Q_SILENT;
}

// Sends the request and its repetitions (first after first_ms, doubled,
// jittered when asked) until an answer, a refusal, or bound_ms in all.
query ask_repeatedly(int h, const unsigned char* gateway, const unsigned char* req, int n, std::uint64_t first_ms,
               bool jitter, std::uint64_t bound_ms, judge_fn judge, const void* request)
{
    query q{Q_SILENT, {}, 0};
    // Whatever waits before the request was sent answers no request of ours.
    read_waiting(h, gateway, [](const unsigned char*, int, const void*, gateway_answer*) { return PCP_NOT_OURS; },
                 nullptr, &q.answer, &q.err);
    q.err = 0;
    std::uint64_t start = control.clock_ms();
    std::uint64_t end = start + bound_ms;
    std::uint64_t next_send = start;
    std::uint64_t interval = jitter ? jittered(first_ms) : first_ms;
    for (;;) {
        std::uint64_t now = control.clock_ms();
        if (now >= end)
            return q;
        if (now >= next_send) {
            if (udp.send(h, req, n) < 0) {
                q.err = udp.error();
                q.state = q.err == ECONNREFUSED ? Q_NOT_SPOKEN : Q_FAILED;
                return q;
            }
            next_send = now + interval;
            interval = jitter ? jittered(interval * 2) : interval * 2;
        }
        int h_fd = h;
        int r = udp.wait(&h_fd, 1, next_send < end ? next_send : end);
        if (r < 0) {
            q.err = udp.error();
            q.state = Q_FAILED;
            return q;
        }
        if (r == 0)
            continue;
        q.state = read_waiting(h, gateway, judge, request, &q.answer, &q.err);
        if (q.state != Q_SILENT)
            return q;
    }
}

query open_failed()
{
    query q{Q_FAILED, {}, udp.error()};
    return q;
}

query ask_natpmp(const unsigned char* gateway)
{
    int h = udp.open_to(4, gateway, GATEWAY_PORT, 0);
    if (h < 0)
        return open_failed();
    unsigned char req[NATPMP_REQUEST_SIZE];
    int n = natpmp_request(req);
    query q = ask_repeatedly(h, gateway, req, n, NATPMP_FIRST_MS, false, NATPMP_BOUND_MS, judge_natpmp, nullptr);
    udp.close(h);
    return q;
}

query ask_pcp(const unsigned char* gateway)
{
    int h = udp.open_to(4, gateway, GATEWAY_PORT, 0);
    if (h < 0)
        return open_failed();
    pcp_map m{};
    unsigned char local[16] = {};
    int port = 0;
    if (udp.local(h, local, &port) != 0 || !udp.random(m.nonce, PCP_NONCE_SIZE)) {
        query q = open_failed();
        udp.close(h);
        return q;
    }
    std::memcpy(m.client, local, 4);
    m.protocol = UDP_PROTOCOL;
    m.internal_port = port;  // this socket's own, a mapping nothing else uses
    m.lifetime = PCP_LIFETIME;
    unsigned char req[PCP_MAP_SIZE];
    int n = pcp_map_request(m, req);
    query q = ask_repeatedly(h, gateway, req, n, PCP_FIRST_MS, true, PCP_BOUND_MS, judge_pcp, &m);
    if (q.state == Q_ANSWER && q.answer.result == 0) {
        // Removed again with the same nonce; its answer is not waited out.
        m.lifetime = 0;
        n = pcp_map_request(m, req);
        ask_repeatedly(h, gateway, req, n, PCP_REMOVE_MS, false, PCP_REMOVE_MS, judge_pcp, &m);
    }
    udp.close(h);
    return q;
}

// UPnP IGD where the build has it; its answer in the form of the others'.
query ask_upnp(const unsigned char* gateway)
{
    query q{Q_SILENT, {}, 0};
    char text[ADDRESS_TEXT_SIZE] = {};
    int r = upnp.external_address(gateway, text, sizeof text);
    if (r == UPNP_NONE)
        return q;
    q.state = Q_ANSWER;
    q.answer.result = r == UPNP_FOUND ? 0 : -1;
    q.answer.has_address =
        r == UPNP_FOUND && parse_ipv4_text(text, static_cast<int>(std::strlen(text)), q.answer.address) == 1;
    if (r == UPNP_FOUND && !q.answer.has_address)
        q.answer.result = -1;  // not an IPv4 address: no answer to take
    return q;
}

bool names_address(const query& q)
{
    static const unsigned char none[4] = {0, 0, 0, 0};
    return q.state == Q_ANSWER && q.answer.has_address && std::memcmp(q.answer.address, none, 4) != 0;
}

bool found(const query& q)
{
    return names_address(q) && q.answer.result == 0 && is_public_address(4, q.answer.address);
}

detect_result report_found(const query& q, const char* protocol, const char* gateway, detected_address* out)
{
    detected_address d{};
    d.version = 4;
    std::memcpy(d.bytes, q.answer.address, 4);
    format_address(4, q.answer.address, d.text, sizeof d.text);
    d.index = agent.gateway_index[FAMILY_IPV4];
    *out = d;
    char msg[LOG_MSG_SIZE];
    std::snprintf(msg, sizeof msg, "IPv4 address %s reported by the gateway %s (%s).", d.text, gateway, protocol);
    outage_found(4, msg);
    return DETECT_FOUND;
}

const char* const protocol_names[] = {"PCP", "NAT-PMP", "UPnP IGD"};
constexpr int PROTOCOLS = 3;

// The first of the outcomes that matches.
const query* first_of(const query* q, bool (*matches)(const query&), const char** name)
{
    for (int i = 0; i < PROTOCOLS; i++)
        if (matches(q[i])) {
            *name = protocol_names[i];
            return &q[i];
        }
    return nullptr;
}

bool answered(const query& q)
{
    return q.state == Q_ANSWER;
}

bool failed_query(const query& q)
{
    return q.state == Q_FAILED;
}

// The worst of the outcomes in words a user acts on.
detect_result report_none(const query* q, const char* gateway)
{
    char msg[LOG_MSG_SIZE];
    const char* named_by = "";
    const char* refused_by = "";
    const char* failed_by = "";
    const query* named = first_of(q, names_address, &named_by);
    const query* refused = first_of(q, answered, &refused_by);
    const query* failure = first_of(q, failed_query, &failed_by);
    if (named != nullptr) {
        char text[IPV4_TEXT_SIZE];
        format_address(4, named->answer.address, text, sizeof text);
        std::snprintf(msg, sizeof msg,
                      "*** ERROR - No public IPv4 address behind the gateway %s: it reports %s (%s), the "
                      "provider's carrier-grade NAT or another router is before it; publish IPv6 with "
                      "DETECT6, or ask a check service.",
                      gateway, text, named_by);
        outage_failure(4, msg);
        return DETECT_NAT;
    }
    if (refused != nullptr) {
        char why[32];
        if (refused->answer.result < 0)
            std::snprintf(why, sizeof why, "%s, no address", refused_by);
        else
            std::snprintf(why, sizeof why, "%s result %d", refused_by, refused->answer.result);
        std::snprintf(msg, sizeof msg,
                      "*** ERROR - No public IPv4 address from the gateway %s (%s): without one, "
                      "publish IPv6 with DETECT6, or ask a check service.",
                      gateway, why);
        outage_failure(4, msg);
        return DETECT_NONE;
    }
    if (failure != nullptr) {
        std::snprintf(msg, sizeof msg, "*** ERROR %d in detect_gateway() asking the gateway %s.", failure->err,
                      gateway);
        outage_failure(4, msg);
        return DETECT_FAILED;
    }
    std::snprintf(msg, sizeof msg, "*** ERROR - No answer from the gateway %s to %s: DETECT4 should name a check service.",
                  gateway, upnp.built ? "PCP, NAT-PMP or UPnP IGD" : "PCP or NAT-PMP");
    outage_failure(4, msg);
    return DETECT_NONE;
}

}  // namespace

int default_gateway(address_family family, unsigned char* address, int* index, int* err)
{
    int version = family_version(family);
    *err = 0;
    int h = netlink.open(0);
    if (h < 0) {
        *err = netlink.error();
        return 0;
    }
    unsigned char buf[NETLINK_BUF_SIZE];
    route_notice route{};
    int seq = ask_internet_route(h, version);
    int got = seq >= 0 && read_route(h, seq, buf, &route, err) && route.has_gateway;
    if (seq < 0)
        *err = netlink.error();
    netlink.close(h);
    if (!got)
        return 0;
    std::memcpy(address, route.gateway, static_cast<std::size_t>(version_bytes(version)));
    *index = route.oif;
    return 1;
}

detect_result detect_gateway(detected_address* out)
{
    char msg[LOG_MSG_SIZE];
    unsigned char gw[16] = {};
    int index = 0;
    int err = 0;
    agent.gateway_known[FAMILY_IPV4] = default_gateway(FAMILY_IPV4, gw, &index, &err) == 1;
    if (!agent.gateway_known[FAMILY_IPV4]) {
        if (err != 0)
            std::snprintf(msg, sizeof msg,
                          "*** ERROR %d in detect_gateway() asking the kernel for the default gateway.", err);
        else
            std::snprintf(msg, sizeof msg,
                          "*** ERROR - No IPv4 default gateway to ask for the public address.");
        outage_failure(4, msg);
        return err != 0 ? DETECT_FAILED : DETECT_NONE;
    }
    std::memcpy(agent.gateway_address[FAMILY_IPV4], gw, 16);
    agent.gateway_index[FAMILY_IPV4] = index;
    // Its IPv6 side, where it announces over PCP too; none is no fault.
    int err6 = 0;
    agent.gateway_known[FAMILY_IPV6] = default_gateway(FAMILY_IPV6, agent.gateway_address[FAMILY_IPV6],
                                                       &agent.gateway_index[FAMILY_IPV6], &err6) == 1;

    char gateway[IPV4_TEXT_SIZE];
    format_address(4, gw, gateway, sizeof gateway);
    query q[PROTOCOLS] = {};
    for (int i = 0; i < PROTOCOLS; i++) {
        q[i] = i == 0 ? ask_pcp(gw) : i == 1 ? ask_natpmp(gw) : ask_upnp(gw);
        if (found(q[i]))
            return report_found(q[i], protocol_names[i], gateway, out);
    }
    return report_none(q, gateway);
}
