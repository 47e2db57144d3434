// The address the host itself would use toward the Internet: the kernel's
// own route choice, then the best public address of that route's interface.
#include "detect/detect.h"

#include "state/state.h"
#include "diag/diag.h"
#include "platform/platform.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// A route query sends no packet, so any global address serves; these lie
// outside the ranges that tests and examples give their own networks.
const unsigned char toward_ipv4[4] = {1, 0, 0, 1};
const unsigned char toward_ipv6[16] = {0x20, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

constexpr int ANSWER_WAIT_MS = 1000;     // the kernel answers at once; this only bounds a fault
constexpr int DUMP_DATAGRAMS = 1024;     // bounds a dump that never ends

// An IPv6 address that is still being checked, failed its check, is on its
// way out, or is a privacy address that changes daily does not name the host.
constexpr std::uint32_t UNSTABLE =
    NL_F_TEMPORARY | NL_F_TENTATIVE | NL_F_OPTIMISTIC | NL_F_DEPRECATED | NL_F_DADFAILED;

bool usable(const address_notice& a)
{
    if (!is_public_address(a.version, a.address))
        return false;
    return a.version == 4 || ((a.flags & UNSTABLE) == 0 && a.preferred > 0);
}

bool same(const unsigned char* a, const unsigned char* b, int version)
{
    return std::memcmp(a, b, static_cast<std::size_t>(version_bytes(version))) == 0;
}

// candidate beats best: a longer preferred lifetime, or the route's own source among equals.
bool better(const address_notice& candidate, const address_notice& best, const route_notice& route)
{
    if (best.version == 0)
        return true;
    if (candidate.preferred != best.preferred)
        return candidate.preferred > best.preferred;
    return route.has_prefsrc && same(candidate.address, route.prefsrc, candidate.version) &&
           !same(best.address, route.prefsrc, best.version);
}

// The whole address dump, chosen from as it comes: 1, or 0 with *err.
int read_addresses(int h, int seq, int version, unsigned char* buf, const route_notice& route, address_notice* best,
                   address_notice* nat, int* err)
{
    *err = 0;
    for (int n = 0; n < DUMP_DATAGRAMS; n++) {
        int got = netlink.receive(h, buf, NETLINK_BUF_SIZE, ANSWER_WAIT_MS);
        if (got <= 0) {
            *err = got < 0 ? netlink.error() : ETIMEDOUT;
            return 0;
        }
        bool done = false;
        netlink_message m;
        for (int pos = 0; next_netlink_message(buf, got, &pos, &m);) {
            if (m.seq != static_cast<std::uint32_t>(seq))
                continue;
            if (m.type == NL_DONE)
                done = true;
            if (m.type == NL_ERROR) {
                *err = netlink_error_code(m) > 0 ? netlink_error_code(m) : EPROTO;
                return 0;
            }
        }
        choose_from_dump(version, buf, got, route.oif, route, best, nat);
        if (done)
            return 1;
    }
    *err = EPROTO;  // an answer that never ends
    return 0;
}

void name_of(int index, char* out, int size)
{
    if (!netlink.interface_name(index, out, size))
        std::snprintf(out, static_cast<std::size_t>(size), "#%d", index);
}

detect_result fail(int version, detect_result result, const char* msg)
{
    outage_failure(version, msg);
    return result;
}

}  // namespace

int ask_internet_route(int h, int version)
{
    return netlink.ask_route(h, version, version == 4 ? toward_ipv4 : toward_ipv6);
}

// The answer to a route query: 1 with *route, 0 with no route (*err 0) or
// on a failure (*err the errno).
int read_route(int h, int seq, unsigned char* buf, route_notice* route, int* err)
{
    *err = 0;
    for (int n = 0; n < DUMP_DATAGRAMS; n++) {
        int got = netlink.receive(h, buf, NETLINK_BUF_SIZE, ANSWER_WAIT_MS);
        if (got <= 0) {
            *err = got < 0 ? netlink.error() : ETIMEDOUT;
            return 0;
        }
        netlink_message m;
        for (int pos = 0; next_netlink_message(buf, got, &pos, &m);) {
            if (m.seq != static_cast<std::uint32_t>(seq))
                continue;
            if (m.type == NL_ERROR) {
                // No route toward the Internet is an answer, not a fault.
                int code = netlink_error_code(m);
                *err = code == ENETUNREACH || code == EHOSTUNREACH || code == 0 ? 0 : code > 0 ? code : EPROTO;
                return 0;
            }
            if (parse_route_message(m, route))
                return route->type == NL_RTN_UNICAST && route->oif > 0;
        }
    }
    *err = EPROTO;  // an answer that never ends
    return 0;
}

void choose_from_dump(int version, const unsigned char* buf, int len, int index, const route_notice& route,
                      address_notice* best, address_notice* nat)
{
    netlink_message m;
    for (int pos = 0; next_netlink_message(buf, len, &pos, &m);) {
        address_notice a;
        if (m.type != NL_NEWADDR || !parse_address_message(m, &a) || a.version != version || a.index != index)
            continue;
        if (version == 4 && is_private_ipv4(a.address) && nat->version == 0)
            *nat = a;
        if (usable(a) && better(a, *best, route))
            *best = a;
    }
}

detect_result detect_interface(address_family family, detected_address* out)
{
    int version = family_version(family);
    char msg[LOG_MSG_SIZE];
    int h = netlink.open(0);
    if (h < 0) {
        std::snprintf(msg, sizeof msg, "*** ERROR %d in detect_interface() opening the routing socket.",
                      netlink.error());
        return fail(version, DETECT_FAILED, msg);
    }
    unsigned char buf[NETLINK_BUF_SIZE];
    route_notice route{};
    address_notice best{};
    address_notice nat{};
    int err = 0;
    int seq = ask_internet_route(h, version);
    bool routed = seq >= 0 && read_route(h, seq, buf, &route, &err);
    if (seq < 0)
        err = netlink.error();
    if (routed) {
        seq = netlink.ask_addresses(h, version);
        if (seq < 0)
            err = netlink.error();
        else
            read_addresses(h, seq, version, buf, route, &best, &nat, &err);
    }
    netlink.close(h);

    if (err != 0) {
        std::snprintf(msg, sizeof msg, "*** ERROR %d in detect_interface() asking the kernel for IPv%d.", err,
                      version);
        return fail(version, DETECT_FAILED, msg);
    }
    if (!routed) {
        std::snprintf(msg, sizeof msg, "*** ERROR - No IPv%d route toward the Internet.", version);
        return fail(version, DETECT_NONE, msg);
    }
    char name[64];
    name_of(route.oif, name, sizeof name);
    if (best.version == 0 && nat.version != 0) {
        char text[ADDRESS_TEXT_SIZE];
        format_address(4, nat.address, text, sizeof text);
        std::snprintf(msg, sizeof msg,
                      "*** ERROR - Private IPv4 address %s on \"%s\": the host is behind NAT, "
                      "so DETECT4 should name a check service.",
                      text, name);
        return fail(version, DETECT_NAT, msg);
    }
    if (best.version == 0) {
        std::snprintf(msg, sizeof msg, "*** ERROR - No public IPv%d address on \"%s\".", version, name);
        return fail(version, DETECT_NONE, msg);
    }

    detected_address found{};
    found.version = version;
    std::memcpy(found.bytes, best.address, sizeof found.bytes);
    format_address(version, best.address, found.text, sizeof found.text);
    found.index = best.index;
    *out = found;
    std::snprintf(msg, sizeof msg, "IPv%d address %s found on \"%s\".", version, found.text, name);
    outage_found(version, msg);
    return DETECT_FOUND;
}
