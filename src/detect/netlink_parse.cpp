// The kernel's routing messages, walked as the kernel bounds them: a
// message or an attribute whose length does not fit what is left ends the
// walk, and a part of the wrong size rejects its message.
#include "detect/detect.h"

#include "platform/platform.h"

#include <cstring>

namespace {

// Netlink fields are in the host's own byte order, so the bytes are copied as they stand, not
// assembled from the high end as in a network message. The memcpy also lets p have any alignment.
std::uint32_t u32_at(const unsigned char* p)
{
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

std::uint16_t u16_at(const unsigned char* p)
{
    std::uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Where the next part begins: past len bytes at at, aligned, at most end.
int next_part(int at, int len, int end)
{
    // Summed in 64 bits, so a length near INT32_MAX cannot overflow. With netlink's alignment of
    // 4, a part of 5 bytes at 16 puts the next one at 16 + 8 = 24.
    std::int64_t next = std::int64_t{at} + ((std::int64_t{len} + NL_ALIGN - 1) & ~std::int64_t{NL_ALIGN - 1});
    return next < end ? static_cast<int>(next) : end;
}

int version_of(int family)
{
    // 0 marks a family that is neither; both message parsers reject on it before they ask for an
    // address size.
    return family == AF_INET_ ? 4 : family == AF_INET6_ ? 6 : 0;
}

}  // namespace

// Called in a loop with *pos starting at 0. A return of 0 ends the walk and does not tell a clean
// end from a broken length; *pos and *out are then untouched. The body points into buf, so it
// holds only until the buffer is filled again.
int next_netlink_message(const unsigned char* buf, int len, int* pos, netlink_message* out)
{
    int at = *pos;
    if (buf == nullptr || at < 0 || len - at < NL_HEADER_SIZE)
        return 0;
    std::uint32_t msg_len = u32_at(buf + at);
    // Compared unsigned, before the cast to int. A length of 0 let through here would leave *pos
    // where it was and the caller's loop would never end.
    if (msg_len < static_cast<std::uint32_t>(NL_HEADER_SIZE) || msg_len > static_cast<std::uint32_t>(len - at))
        return 0;
    int n = static_cast<int>(msg_len);
    out->type = u16_at(buf + at + 4);
    out->flags = u16_at(buf + at + 6);
    out->seq = u32_at(buf + at + 8);
    out->body = buf + at + NL_HEADER_SIZE;
    out->body_len = n - NL_HEADER_SIZE;
    *pos = next_part(at, n, len);
    return 1;
}

int next_netlink_attribute(const unsigned char* buf, int len, int* pos, netlink_attribute* out)
{
    int at = *pos;
    if (buf == nullptr || at < 0 || len - at < NL_ATTR_HEADER_SIZE)
        return 0;
    int attr_len = u16_at(buf + at);
    // The header's own size is the least length, which keeps out->len from going negative and
    // moves each step forward.
    if (attr_len < NL_ATTR_HEADER_SIZE || attr_len > len - at)
        return 0;
    out->type = u16_at(buf + at + 2);
    out->data = buf + at + NL_ATTR_HEADER_SIZE;
    out->len = attr_len - NL_ATTR_HEADER_SIZE;
    *pos = next_part(at, attr_len, len);
    return 1;
}

// 0 for an acknowledgement, a positive errno for a refusal, -1 for a message that is neither;
// read_route() turns the -1 into EPROTO.
int netlink_error_code(const netlink_message& m)
{
    if (m.type != NL_ERROR || m.body_len < 4)
        return -1;
    std::int32_t code;
    std::memcpy(&code, m.body, sizeof code);
    // INT32_MIN has no positive counterpart, so negating it would overflow.
    if (code > 0 || code == INT32_MIN)  // the kernel sends 0 or -errno
        return -1;
    return -code;
}

// Built in a local and copied out at the end, so a rejected message leaves *out as it was.
int parse_address_message(const netlink_message& m, address_notice* out)
{
    if ((m.type != NL_NEWADDR && m.type != NL_DELADDR) || m.body_len < NL_IFADDR_SIZE)
        return 0;
    address_notice n{};
    n.version = version_of(m.body[0]);
    if (n.version == 0)
        return 0;
    n.prefix_len = m.body[1];
    n.flags = m.body[2];
    n.scope = m.body[3];
    std::uint32_t index = u32_at(m.body + 4);
    if (index > INT32_MAX)
        return 0;
    n.index = static_cast<int>(index);
    // Stands when no cache info follows: usable() wants a preferred lifetime above 0 for IPv6.
    n.preferred = LIFETIME_FOREVER;
    n.valid = LIFETIME_FOREVER;
    int size = version_bytes(n.version);
    bool have_address = false, have_local = false;
    const unsigned char* attrs = m.body + NL_IFADDR_SIZE;
    int attrs_len = m.body_len - NL_IFADDR_SIZE;
    netlink_attribute a;
    for (int pos = 0; next_netlink_attribute(attrs, attrs_len, &pos, &a);) {
        if (a.type == NL_IFA_ADDRESS || a.type == NL_IFA_LOCAL) {
            if (a.len != size)
                return 0;
            // The local address: IFA_LOCAL where both are given (IFA_ADDRESS is then the peer's).
            if (a.type == NL_IFA_LOCAL || !have_local)
                std::memcpy(n.address, a.data, static_cast<std::size_t>(size));
            // Makes the order of the two attributes irrelevant: once the local address is in, a
            // later IFA_ADDRESS no longer replaces it.
            have_local = have_local || a.type == NL_IFA_LOCAL;
            have_address = true;
        } else if (a.type == NL_IFA_FLAGS) {
            if (a.len != 4)
                return 0;
            // Replaces the header's flags, which have only 8 bits.
            n.flags = u32_at(a.data);
        } else if (a.type == NL_IFA_CACHEINFO) {
            if (a.len != NL_CACHEINFO_SIZE)
                return 0;
            n.preferred = u32_at(a.data);
            n.valid = u32_at(a.data + 4);
        }
    }
    if (!have_address)
        return 0;
    *out = n;
    return 1;
}

int parse_route_message(const netlink_message& m, route_notice* out)
{
    if ((m.type != NL_NEWROUTE && m.type != NL_DELROUTE) || m.body_len < NL_RTMSG_SIZE)
        return 0;
    route_notice r{};
    r.version = version_of(m.body[0]);
    if (r.version == 0)
        return 0;
    r.dst_len = m.body[1];
    // One byte in the header; an RTA_TABLE attribute, 32 bits wide, overrides it below.
    r.table = m.body[4];
    r.type = m.body[7];
    int size = version_bytes(r.version);
    const unsigned char* attrs = m.body + NL_RTMSG_SIZE;
    int attrs_len = m.body_len - NL_RTMSG_SIZE;
    netlink_attribute a;
    for (int pos = 0; next_netlink_attribute(attrs, attrs_len, &pos, &a);) {
        if (a.type == NL_RTA_PREFSRC) {
            if (a.len != size)
                return 0;
            std::memcpy(r.prefsrc, a.data, static_cast<std::size_t>(size));
            r.has_prefsrc = true;
        } else if (a.type == NL_RTA_GATEWAY) {
            if (a.len != size)
                return 0;
            std::memcpy(r.gateway, a.data, static_cast<std::size_t>(size));
            r.has_gateway = true;
        } else if (a.type == NL_RTA_OIF || a.type == NL_RTA_TABLE) {
            if (a.len != 4)
                return 0;
            std::uint32_t v = u32_at(a.data);
            // A larger value would turn negative in the int fields.
            if (v > INT32_MAX)
                return 0;
            (a.type == NL_RTA_OIF ? r.oif : r.table) = static_cast<int>(v);
        }
    }
    *out = r;
    return 1;
}
