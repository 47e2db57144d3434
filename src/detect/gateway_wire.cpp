// The gateway's messages in their wire forms: the NAT-PMP external-address
// request and reply, the PCP MAP request and response, and the PCP
// ANNOUNCE. Every length is checked before a byte is read.
#include "detect/detect.h"

#include <cstring>

namespace {

constexpr int PCP_VERSION = 2;
constexpr int PCP_OPCODE_ANNOUNCE = 0;
constexpr int PCP_OPCODE_MAP = 1;
constexpr int PCP_RESPONSE = 0x80;
constexpr int NATPMP_OPCODE_REPLY = 128;

std::uint32_t u32_at(const unsigned char* p)
{
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

int u16_at(const unsigned char* p)
{
    return p[0] << 8 | p[1];
}

void put_u32(unsigned char* p, std::uint32_t v)
{
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

void put_u16(unsigned char* p, int v)
{
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}

// An IPv4 address as PCP carries it: ::ffff:a.b.c.d.
void put_mapped(unsigned char* p, const unsigned char* v4)
{
    std::memset(p, 0, 10);
    p[10] = 0xff;
    p[11] = 0xff;
    std::memcpy(p + 12, v4, 4);
}

bool is_mapped(const unsigned char* p)
{
    static const unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(p, prefix, sizeof prefix) == 0;
}

// A PCP response's size: a header, its opcode's part, options in 4-byte steps.
bool pcp_size_fits(int len, int least)
{
    return len >= least && len <= PCP_MAX_SIZE && len % 4 == 0;
}

}  // namespace

int natpmp_request(unsigned char* out)
{
    out[0] = 0;
    out[1] = 0;
    return NATPMP_REQUEST_SIZE;
}

int parse_natpmp_reply(const unsigned char* buf, int len, gateway_answer* out)
{
    if (len != NATPMP_REPLY_SIZE || buf[0] != 0 || buf[1] != NATPMP_OPCODE_REPLY)
        return 0;
    gateway_answer a{};
    a.result = u16_at(buf + 2);
    a.epoch = u32_at(buf + 4);
    if (a.result == 0) {
        std::memcpy(a.address, buf + 8, 4);
        a.has_address = true;
    }
    *out = a;
    return 1;
}

int pcp_map_request(const pcp_map& m, unsigned char* out)
{
    std::memset(out, 0, PCP_MAP_SIZE);
    out[0] = PCP_VERSION;
    out[1] = PCP_OPCODE_MAP;
    put_u32(out + 4, m.lifetime);
    put_mapped(out + 8, m.client);
    std::memcpy(out + 24, m.nonce, PCP_NONCE_SIZE);
    out[36] = static_cast<unsigned char>(m.protocol);
    put_u16(out + 40, m.internal_port);
    put_u16(out + 42, m.internal_port);  // the same port outside, if free
    static const unsigned char any[4] = {0, 0, 0, 0};
    put_mapped(out + 44, any);
    return PCP_MAP_SIZE;
}

pcp_verdict parse_pcp_map_reply(const unsigned char* buf, int len, const pcp_map& m, gateway_answer* out)
{
    // A server of NAT-PMP alone answers our version with its own refusal.
    if (len >= 4 && buf[0] == 0 && buf[1] == (NATPMP_OPCODE_REPLY | PCP_OPCODE_MAP) &&
        u16_at(buf + 2) == NATPMP_RESULT_UNSUPPORTED_VERSION)
        return PCP_NOT_SPOKEN;
    if (!pcp_size_fits(len, PCP_MAP_SIZE) || buf[0] != PCP_VERSION || buf[1] != (PCP_RESPONSE | PCP_OPCODE_MAP))
        return PCP_NOT_OURS;
    if (std::memcmp(buf + 24, m.nonce, PCP_NONCE_SIZE) != 0 || buf[36] != m.protocol ||
        u16_at(buf + 40) != m.internal_port)
        return PCP_NOT_OURS;
    gateway_answer a{};
    a.result = buf[3];
    a.epoch = u32_at(buf + 8);
    // Some gateways name their public side beside a refusal: kept, so that
    // a carrier-grade one can be told by name.
    if (is_mapped(buf + 44)) {
        std::memcpy(a.address, buf + 56, 4);
        a.has_address = true;
    }
    *out = a;
    return PCP_ANSWER;
}

int parse_pcp_announce(const unsigned char* buf, int len, gateway_answer* out)
{
    if (!pcp_size_fits(len, PCP_HEADER_SIZE) || buf[0] != PCP_VERSION ||
        buf[1] != (PCP_RESPONSE | PCP_OPCODE_ANNOUNCE) || buf[3] != 0)
        return 0;
    gateway_answer a{};
    a.epoch = u32_at(buf + 8);
    *out = a;
    return 1;
}
