// Address detection: the host's interface, a check service and the LAN's gateway as sources of an address.
// Also which of the host's addresses counts, the kernel's routing messages
// read within their bounds, each family's outage said once, and the change socket
// that hears when an address may have changed. The sources are asked by family
// (agent.source says which one a family reads); what the routing messages,
// the answers and the datagrams carry is a version, 4 (IPv4) or 6 (IPv6).
#pragma once

#include "config/config.h"

#include <cstdint>

// ---- address_rules.cpp: which addresses count ----------------------------------

// IPv4: not loopback, link-local, private, shared (100.64/10), unspecified,
// multicast or reserved. IPv6: inside 2000::/3, the global unicast block, and
// outside its special ranges (2001::/23, 6to4's 2002::/16). The documentation
// ranges count.
bool is_public_address(int version, const unsigned char* address);
// 10/8, 172.16/12, 192.168/16, 100.64/10: an address behind NAT.
bool is_private_ipv4(const unsigned char* address);

// ---- netlink_parse.cpp: routing messages, never trusting a length ---------------

struct netlink_message {
    int type;
    int flags;
    std::uint32_t seq;
    const unsigned char* body;  // inside the buffer walked
    int body_len;
};

// The message at *pos of the len bytes at buf, and *pos past it (aligned):
// 1, or 0 at the end or at a header whose length does not fit what is left.
int next_netlink_message(const unsigned char* buf, int len, int* pos, netlink_message* out);

struct netlink_attribute {
    int type;
    const unsigned char* data;
    int len;  // payload bytes; 0 for an empty attribute
};

// The same walk over the attributes in the len bytes at buf.
int next_netlink_attribute(const unsigned char* buf, int len, int* pos, netlink_attribute* out);

// An NL_ERROR message's code: 0 for an acknowledgement, else a positive
// errno; -1 when the body is too short to hold one.
int netlink_error_code(const netlink_message& m);

constexpr std::uint32_t LIFETIME_FOREVER = 0xFFFFFFFFu;

struct address_notice {
    int version;               // 4 or 6
    int prefix_len;
    std::uint32_t flags;       // the 32 bits of IFA_FLAGS where given, else the header's 8
    int scope;
    int index;                 // interface index
    unsigned char address[16]; // the local address (IFA_LOCAL, else IFA_ADDRESS)
    std::uint32_t preferred;   // seconds; LIFETIME_FOREVER when none is given
    std::uint32_t valid;
};

// An NL_NEWADDR or NL_DELADDR message of version 4 or 6 with its address: 1
// and *out; 0 for any other message or one whose parts do not fit.
int parse_address_message(const netlink_message& m, address_notice* out);

struct route_notice {
    int version;
    int dst_len;
    int table;                 // RTA_TABLE where given, else the header's
    int type;                  // unicast, local, unreachable...
    int oif;                   // output interface; 0 when none is given
    bool has_prefsrc;
    unsigned char prefsrc[16]; // the source the kernel prefers on it
    bool has_gateway;
    unsigned char gateway[16]; // the router it goes through
};

// An NL_NEWROUTE or NL_DELROUTE message (an answer to a route query is one):
// 1 and *out; 0 for any other message or one whose parts do not fit.
int parse_route_message(const netlink_message& m, route_notice* out);

// ---- check_body.cpp: the address in a check service's answer --------------------

// The first IPv4 (version 4) or IPv6 (version 6) address written in the
// len bytes at body: "Current IP Address: 203.0.113.7" and a bare
// "203.0.113.7" both give 203.0.113.7; "1.2.3.4.5" and "999.1.1.1" give
// none. An address is a whole token: one glued to a letter, a digit, a colon
// or a dot on either side is part of something else ("v1.2.3.4",
// "cafe:2001:db8::1", "addr:2001:db8::1"); a sentence's full stop after it
// is no glue. 1 with its bytes in out (4 or 16), or 0 when there is none.
// It need not be public: ask is_public_address.
int parse_check_body(int version, const char* body, int len, unsigned char* out);

// ---- check_request.cpp: the request to a check service ---------------------------

// One plain GET of an address check service's URL, without credentials, over
// TLS when it is https, its reply read by read_reply (net/net.h): the status,
// but 0 also when the body came cut short or past the cap.
std::int32_t check_request(const url_parts& url);

// ---- interface.cpp: the address the host itself would use -----------------------

struct detected_address {
    int version;
    unsigned char bytes[16];
    char text[ADDRESS_TEXT_SIZE];  // as written in the log and the query
    int index;                     // the interface it is on
};

enum detect_result {
    DETECT_FOUND,   // *out holds a public address
    DETECT_NAT,     // only a private IPv4 address: the host is behind NAT
    DETECT_NONE,    // no route toward the Internet, or no public address on its interface
    DETECT_FAILED,  // the kernel could not be asked
};

// One reading: asks the kernel for its route toward the Internet (which sends
// no packet), then for the addresses of that route's interface, and takes the
// public one (for IPv6 not temporary, tentative, deprecated or failed its
// duplicate check) with the longest preferred lifetime, the route's own
// source among equals. The first failure of an outage is logged at level 0
// (behind NAT: that DETECT4 should name a check service), once; the first
// address found after it too; each address found at level 1.
detect_result detect_interface(address_family family, detected_address* out);
constexpr int NETLINK_BUF_SIZE = 32768;  // more than the kernel puts in one datagram
// Asks routing socket h for the kernel's route toward the Internet (version
// 4 or 6), which sends no packet: the query's sequence number, or -1.
int ask_internet_route(int h, int version);
// The kernel's answer to route query seq on routing socket h: 1 with *route
// (a unicast route with its interface), 0 with no route (*err 0) or on a
// failure (*err the errno). buf holds NETLINK_BUF_SIZE bytes.
int read_route(int h, int seq, unsigned char* buf, route_notice* route, int* err);

// The address and choice rules over one datagram of an address dump: scans
// the len bytes at buf for the addresses of interface index; *best becomes
// the best usable one so far, *nat the first private IPv4 one (each version 0
// while none).
void choose_from_dump(int version, const unsigned char* buf, int len, int index, const route_notice& route,
                      address_notice* best, address_notice* nat);

// ---- outage.cpp: a family's detections failing, and finding again ------------

// The first failure of an outage of version 4 or 6 is said at level 0; the
// rest of it is not.
void outage_failure(int version, const char* msg);
// An address found: said at level 0 when it ends an outage, else at level 1.
void outage_found(int version, const char* msg);

// ---- host_id.cpp: another host's address on the interface's prefix ------------

// *a (an IPv6 address found on the interface) becomes the address of its /64
// prefix joined to the interface identifier in the lower 64 bits of id; said
// at level 1.
void join_host_id(detected_address* a, const unsigned char* id);

// ---- check.cpp: the address that a check service sees ----------------------------

// One GET of the check service's URL (no credentials), and the first public
// address of the family in its answer's body. A failed exchange, a status
// outside 200 to 299, a body with no address or with one that is not public:
// a level-0 line, once an outage, and no address; the first address after it
// is said at level 0 too, each other one at level 1.
detect_result detect_check(address_family family, const char* url, detected_address* out);

// ---- changes.cpp: the change socket, hearing that an address or a route changed -

constexpr int CHANGED_IPV4 = family_bit(FAMILY_IPV4);
constexpr int CHANGED_IPV6 = family_bit(FAMILY_IPV6);

// Opens the routing socket that receives the kernel's notices: 1, or 0
// after a level-0 line.
int changes_open();
// What the main thread's wait waits on for the notices; -1 while closed.
int changes_descriptor();
// Reads every notice waiting, without blocking: CHANGED_IPV4 and CHANGED_IPV6
// for the versions whose addresses or routes changed (both when the kernel
// dropped notices for a full socket), 0 when none; -1 after a level-0 line
// when the socket failed (close it and open it again).
int changes_read();
void changes_close();

// ---- gateway_wire.cpp: the gateway's messages, never trusting a length ----------

constexpr int GATEWAY_PORT = 5351;   // where the gateway answers, and what it sends from
constexpr int ANNOUNCE_PORT = 5350;  // where its announcements go
constexpr int NATPMP_REQUEST_SIZE = 2;
constexpr int NATPMP_REPLY_SIZE = 12;
constexpr int PCP_MAP_SIZE = 60;
constexpr int PCP_HEADER_SIZE = 24;
constexpr int PCP_MAX_SIZE = 1100;
constexpr int PCP_NONCE_SIZE = 12;
constexpr int NATPMP_RESULT_UNSUPPORTED_VERSION = 1;

// What one of the gateway's messages said.
struct gateway_answer {
    int result;                // 0: success, else the protocol's result code
    std::uint32_t epoch;       // seconds since the gateway's mapping table began
    bool has_address;
    unsigned char address[4];  // the public IPv4 address it names
};

// The external-address request (version 0, opcode 0) into out; its size.
int natpmp_request(unsigned char* out);
// The reply to it, or the announcement that has its form: exactly 12 bytes,
// version 0, opcode 128. 1 with *out (the address only on result 0), else 0.
int parse_natpmp_reply(const unsigned char* buf, int len, gateway_answer* out);

// One MAP request: the mapping asked for and the nonce that its answer must echo.
struct pcp_map {
    unsigned char client[4];  // the address we send from
    unsigned char nonce[PCP_NONCE_SIZE];
    int protocol;             // 17: UDP
    int internal_port;
    std::uint32_t lifetime;   // seconds; 0 removes the mapping
};

// The MAP request into out (PCP_MAP_SIZE bytes); its size.
int pcp_map_request(const pcp_map& m, unsigned char* out);

enum pcp_verdict {
    PCP_NOT_OURS,     // malformed, or the answer to something else
    PCP_ANSWER,       // the answer to m: *out holds its result (and address)
    PCP_NOT_SPOKEN,   // a server that speaks only NAT-PMP refused the version
};
// A datagram from the gateway while the MAP request m waits.
pcp_verdict parse_pcp_map_reply(const unsigned char* buf, int len, const pcp_map& m, gateway_answer* out);
// The gateway's ANNOUNCE: 1 with its epoch in *out, else 0.
int parse_pcp_announce(const unsigned char* buf, int len, gateway_answer* out);

// ---- gateway.cpp: the public address that the LAN's gateway reports ------------

// Where the gateway's answers come from and what they came to.
constexpr int GATEWAY_TRIED_PCP = 1;
constexpr int GATEWAY_TRIED_NATPMP = 2;

// The default gateway of the family from the kernel's route toward
// the Internet: 1 with its address (4 or 16 bytes) and interface, 0 with no
// gateway (*err 0) or on a failure (*err the errno).
int default_gateway(address_family family, unsigned char* address, int* index, int* err);

// One reading of IPv4: PCP (a short MAP, removed again), then NAT-PMP, each
// with its own retransmissions and a bound on the whole. A public address:
// DETECT_FOUND; one that is not (carrier-grade NAT, a router in front):
// DETECT_NAT, said in plain words and never sent; no answer: DETECT_NONE.
// A build with UPnP IGD asks over it last.
// Failures are said once an outage, as for the interface.
detect_result detect_gateway(detected_address* out);

// ---- announce.cpp: the gateway's announcements ---------------------------------

// Opens the listeners of the gateway's announcements (IPv4, and IPv6 where
// the host has it): 1 when at least one listens, else 0 after a level-1 line.
int announce_open();
void announce_close();
bool announce_listening();
// The main thread's wait while following a gateway: on the change socket's
// descriptor (-1: none) and the listeners until until_ms. Bit 1: the change
// socket is readable; bit 2: the gateway announced a change (strangers' datagrams
// are read and dropped without ending the wait); 0 the deadline; -1 the
// wait itself failed.
int announce_wait(int changes_fd, std::uint64_t until_ms);
// An announcement datagram from from, accepted only from the gateway
// (address and port) in one of the two forms: 1 when it is one.
int announcement_accepted(const unsigned char* buf, int len, const udp_peer& from);
