// Which addresses count as the host's public address: only one that the
// Internet can reach; the documentation ranges (192.0.2.0/24,
// 198.51.100.0/24, 203.0.113.0/24, 2001:db8::/32, 3fff::/20) count, so that
// tests and examples can use them.
#include "detect/detect.h"

#include <cstring>

namespace {

// address lies in prefix/bits.
bool within(const unsigned char* address, const unsigned char* prefix, int bits)
{
    int whole = bits / 8;
    if (std::memcmp(address, prefix, static_cast<std::size_t>(whole)) != 0)
        return false;
    int rest = bits % 8;
    if (rest == 0)
        return true;
    unsigned mask = (0xFFu << (8 - rest)) & 0xFFu;
    return (address[whole] & mask) == (prefix[whole] & mask);
}

struct range {
    unsigned char prefix[16];
    int bits;
};

const range ipv4_excluded[] = {
    {{0}, 8},               // "this network", the unspecified address among it
    {{10}, 8},              // private
    {{100, 64}, 10},        // shared: carrier-grade NAT
    {{127}, 8},             // loopback
    {{169, 254}, 16},       // link-local
    {{172, 16}, 12},        // private
    {{192, 168}, 16},       // private
    {{224}, 4},             // multicast
    {{240}, 4},             // reserved, the broadcast address among it
};

// IPv6: only the global unicast block, less its special-purpose ranges; every
// other block (loopback, the IPv4-mapped form, unique-local, link-local,
// multicast, the unassigned rest) is no host's public address.
const range ipv6_global = {{0x20}, 3};

const range ipv6_excluded[] = {
    {{0x20, 0x01}, 23},                    // protocol assignments: Teredo, benchmarking, ORCHID...
    {{0x20, 0x02}, 16},                    // 6to4, an IPv4 address in IPv6 clothes
    {{0x26, 0x20, 0x00, 0x4F, 0x80}, 48},  // the AS112 service's direct delegation
};

bool in_any(const unsigned char* address, const range* ranges, int count)
{
    for (int i = 0; i < count; i++)
        if (within(address, ranges[i].prefix, ranges[i].bits))
            return true;
    return false;
}

}  // namespace

bool is_public_address(int version, const unsigned char* address)
{
    if (version == 4)
        return !in_any(address, ipv4_excluded, sizeof ipv4_excluded / sizeof ipv4_excluded[0]);
    if (version == 6)
        return within(address, ipv6_global.prefix, ipv6_global.bits) &&
               !in_any(address, ipv6_excluded, sizeof ipv6_excluded / sizeof ipv6_excluded[0]);
    return false;
}

bool is_private_ipv4(const unsigned char* address)
{
    static const range nat[] = {{{10}, 8}, {{100, 64}, 10}, {{172, 16}, 12}, {{192, 168}, 16}};
    return in_any(address, nat, sizeof nat / sizeof nat[0]);
}
