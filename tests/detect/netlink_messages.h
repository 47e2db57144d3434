// Routing messages made byte by byte, as the kernel lays them out, for the
// parsers and a scripted routing socket.
#pragma once

#include "platform/platform.h"

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

namespace nlm {

using bytes = std::vector<unsigned char>;

// Appends v in the host's own byte order, which netlink uses for its headers. Copying through a
// byte array keeps this true on either endianness.
inline void put16(bytes& b, std::uint16_t v)
{
    unsigned char p[2];
    std::memcpy(p, &v, 2);
    b.insert(b.end(), p, p + 2);
}

inline void put32(bytes& b, std::uint32_t v)
{
    unsigned char p[4];
    std::memcpy(p, &v, 4);
    b.insert(b.end(), p, p + 4);
}

// Counts from the start of b, so the padding is right only if b itself begins on an aligned
// boundary. attr() and message() each pad a buffer of their own, which keeps their results aligned
// when joined.
inline void pad(bytes& b)
{
    while (b.size() % NL_ALIGN != 0)
        b.push_back(0);
}

// One attribute, padded.
inline bytes attr(int type, const bytes& payload)
{
    bytes b;
    // The length covers header and payload but not the padding: a payload of 3 bytes is written as
    // length 7 and takes up 8 bytes.
    put16(b, static_cast<std::uint16_t>(NL_ATTR_HEADER_SIZE + payload.size()));
    put16(b, static_cast<std::uint16_t>(type));
    b.insert(b.end(), payload.begin(), payload.end());
    pad(b);
    return b;
}

inline bytes u32(std::uint32_t v)
{
    bytes b;
    put32(b, v);
    return b;
}

// The two words after the lifetimes are the created and updated stamps, left at zero.
inline bytes cacheinfo(std::uint32_t preferred, std::uint32_t valid)
{
    bytes b;
    put32(b, preferred);
    put32(b, valid);
    put32(b, 0);
    put32(b, 0);
    return b;
}

// A whole message: header, then the parts one after the other.
inline bytes message(int type, std::uint32_t seq, std::initializer_list<bytes> parts, int flags = 0)
{
    // Gathered first because the header opens with the total length. The parts are taken as they
    // are, so one of 3 bytes gives length 19 and is padded to 20 only at the end.
    bytes body;
    for (const bytes& p : parts)
        body.insert(body.end(), p.begin(), p.end());
    bytes b;
    put32(b, static_cast<std::uint32_t>(NL_HEADER_SIZE + body.size()));
    put16(b, static_cast<std::uint16_t>(type));
    put16(b, static_cast<std::uint16_t>(flags));
    put32(b, seq);
    put32(b, 0);
    b.insert(b.end(), body.begin(), body.end());
    pad(b);
    return b;
}

// The header has a single byte for the flags, so higher bits are lost here; address() carries the
// full value in IFA_FLAGS.
inline bytes ifaddr(int family, int prefix, int flags, int scope, std::uint32_t index)
{
    bytes b = {static_cast<unsigned char>(family), static_cast<unsigned char>(prefix),
               static_cast<unsigned char>(flags), static_cast<unsigned char>(scope)};
    put32(b, index);
    return b;
}

// The table also has only one byte: 1000 is cut to 232, which is why route() repeats it in full as
// an attribute.
inline bytes rtmsg(int family, int dst_len, int table, int type)
{
    bytes b = {static_cast<unsigned char>(family), static_cast<unsigned char>(dst_len), 0, 0,
               static_cast<unsigned char>(table), 0, 0, static_cast<unsigned char>(type)};
    put32(b, 0);
    return b;
}

// The code is followed by the header of the request it answers, here all zeros.
inline bytes error_body(std::int32_t code)
{
    bytes b;
    put32(b, static_cast<std::uint32_t>(code));
    bytes request(NL_HEADER_SIZE, 0);
    b.insert(b.end(), request.begin(), request.end());
    return b;
}

// An address message of the kernel's usual shape: IFA_ADDRESS (and
// IFA_LOCAL for IPv4), IFA_FLAGS, IFA_CACHEINFO.
inline bytes address(int type, std::uint32_t seq, int version, std::uint32_t index, const bytes& addr,
                     std::uint32_t flags = 0, std::uint32_t preferred = 0xFFFFFFFFu,
                     std::uint32_t valid = 0xFFFFFFFFu)
{
    int family = version == 4 ? AF_INET_ : AF_INET6_;
    if (version == 4)
        return message(type, seq,
                       {ifaddr(family, 24, static_cast<int>(flags & 0xFF), 0, index), attr(NL_IFA_ADDRESS, addr),
                        attr(NL_IFA_LOCAL, addr), attr(NL_IFA_FLAGS, u32(flags)),
                        attr(NL_IFA_CACHEINFO, cacheinfo(preferred, valid))});
    return message(type, seq,
                   {ifaddr(family, 64, static_cast<int>(flags & 0xFF), 0, index), attr(NL_IFA_ADDRESS, addr),
                    attr(NL_IFA_FLAGS, u32(flags)), attr(NL_IFA_CACHEINFO, cacheinfo(preferred, valid))});
}

inline bytes route(int type, std::uint32_t seq, int version, int oif, const bytes& prefsrc, int table = 254,
                   int rtn = NL_RTN_UNICAST)
{
    int family = version == 4 ? AF_INET_ : AF_INET6_;
    // An empty prefsrc leaves the attribute out altogether; it does not make one with an empty
    // payload.
    if (prefsrc.empty())
        return message(type, seq, {rtmsg(family, version == 4 ? 32 : 128, table, rtn),
                                   attr(NL_RTA_TABLE, u32(static_cast<std::uint32_t>(table))),
                                   attr(NL_RTA_OIF, u32(static_cast<std::uint32_t>(oif)))});
    return message(type, seq,
                   {rtmsg(family, version == 4 ? 32 : 128, table, rtn),
                    attr(NL_RTA_TABLE, u32(static_cast<std::uint32_t>(table))),
                    attr(NL_RTA_OIF, u32(static_cast<std::uint32_t>(oif))), attr(NL_RTA_PREFSRC, prefsrc)});
}

inline bytes done(std::uint32_t seq)
{
    return message(NL_DONE, seq, {u32(0)});
}

// Adds no padding between the parts, so raw bytes can be appended to spoil a buffer on purpose.
inline bytes join(std::initializer_list<bytes> parts)
{
    bytes b;
    for (const bytes& p : parts)
        b.insert(b.end(), p.begin(), p.end());
    return b;
}

}  // namespace nlm
