// The parsers of the gateway's messages over any bytes: the NAT-PMP reply
// (and announcement), the PCP MAP response to one request, the PCP
// ANNOUNCE, and the announcement's acceptance. Each is held to rules of the
// protocols rather than of its own code: a NAT-PMP reply is 12 bytes, a PCP
// answer echoes the request's nonce, protocol and port, and nothing from a
// sender other than the gateway's address and port is accepted.
//
// Input: byte 0 sets the sender (bit 0: the gateway's address, bit 1 its
// port, bit 2 IPv6); the rest is the datagram.
#include "fuzz_common.h"

#include "state/state.h"
#include "detect/detect.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

const unsigned char gateway[4] = {192, 168, 77, 1};

void check_datagram(unsigned char how, const unsigned char* data, int len)
{
    // An exact copy, so that a read past the bytes given is caught.
    std::vector<unsigned char> buf(data, data + len);
    gateway_answer a{};
    if (parse_natpmp_reply(buf.data(), len, &a)) {
        fuzz::check(len == NATPMP_REPLY_SIZE, "a NAT-PMP reply of another size");
        fuzz::check(a.has_address == (a.result == 0), "an address taken beside a refusal");
    }
    pcp_map m{};
    std::memcpy(m.client, gateway, 4);
    for (int i = 0; i < PCP_NONCE_SIZE; i++)
        m.nonce[i] = static_cast<unsigned char>(len > 24 + i ? buf[static_cast<std::size_t>(24 + i)] ^ (i == 0 ? how & 1 : 0) : i);
    m.protocol = 17;
    m.internal_port = len > 41 ? buf[40] << 8 | buf[41] : 5000;
    m.lifetime = 120;
    pcp_verdict v = parse_pcp_map_reply(buf.data(), len, m, &a);
    if (v == PCP_ANSWER) {
        fuzz::check(len >= PCP_MAP_SIZE && len <= PCP_MAX_SIZE && len % 4 == 0, "a PCP answer of a size out of bounds");
        fuzz::check(std::memcmp(buf.data() + 24, m.nonce, PCP_NONCE_SIZE) == 0, "a PCP answer to another nonce");
        fuzz::check(buf[36] == 17 && (buf[40] << 8 | buf[41]) == m.internal_port, "a PCP answer to another mapping");
    }
    if (parse_pcp_announce(buf.data(), len, &a))
        fuzz::check(len >= PCP_HEADER_SIZE && len <= PCP_MAX_SIZE && buf[0] == 2 && buf[1] == 0x80,
                    "an ANNOUNCE that is none");

    // The request written and its answer built from it read back whole.
    unsigned char req[PCP_MAP_SIZE];
    fuzz::check(pcp_map_request(m, req) == PCP_MAP_SIZE && req[0] == 2 && req[1] == 1, "a MAP request malformed");
    req[1] |= 0x80;
    fuzz::check(parse_pcp_map_reply(req, PCP_MAP_SIZE, m, &a) == PCP_ANSWER, "the answer to a request not read");

    agent.gateway_known[0] = true;
    std::memcpy(agent.gateway_address[0], gateway, 4);
    udp_peer from{};
    from.version = (how & 4) != 0 ? 6 : 4;
    std::memcpy(from.address, gateway, 4);
    if ((how & 1) == 0)
        from.address[3] = 3;
    from.port = (how & 2) != 0 ? GATEWAY_PORT : GATEWAY_PORT + 1;
    if (announcement_accepted(buf.data(), len, from))
        fuzz::check(from.version == 4 && (how & 3) == 3, "an announcement accepted from a stranger");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::enter_private_dir();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1 || size > 4096)
        return 0;
    check_datagram(data[0], data + 1, static_cast<int>(size - 1));
    return 0;
}
