// The platform: the one layer that calls the kernel's and POSIX's interfaces, as small tables a test can replace.
// Our own small stand-ins for the TCP/IP stack, the sleep,
// the threads, the signals and the process exit that the agent was written
// against, and the kernel's routing socket. This folder is the only place that
// calls POSIX socket, thread, signal and rtnetlink APIs (and the service
// manager's notification socket); tests replace entries
// of the tables below to script a stack or a clock of their own.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- the two address families --------------------------------------------
// One type names a family; every array of both is indexed by it. The other
// forms the code meets are converted here alone: the version number that the
// log, the routing messages and the datagrams speak (4, 6), a family's bit in
// a set of them, the bytes of its address, the stack's record family.

enum address_family : std::int32_t { FAMILY_IPV4 = 0, FAMILY_IPV6 = 1 };
constexpr int FAMILY_COUNT = 2;
constexpr address_family ALL_FAMILIES[FAMILY_COUNT] = {FAMILY_IPV4, FAMILY_IPV6};

constexpr int family_version(int family) { return family == FAMILY_IPV4 ? 4 : 6; }
constexpr address_family family_of_version(int version) { return version == 4 ? FAMILY_IPV4 : FAMILY_IPV6; }
constexpr int family_bit(int family) { return 1 << family; }
constexpr address_family other_family(int family) { return family == FAMILY_IPV4 ? FAMILY_IPV6 : FAMILY_IPV4; }
constexpr int family_bytes(int family) { return family == FAMILY_IPV4 ? 4 : 16; }
constexpr const char* family_name(int family) { return family == FAMILY_IPV4 ? "IPv4" : "IPv6"; }
// The bytes of an address of version 4 or 6.
constexpr int version_bytes(int version) { return family_bytes(family_of_version(version)); }

// The kernel's number of a family (netlink_linux.cpp checks them against its
// headers): the stack's records carry it, and so do the routing messages.
constexpr int AF_INET_ = 2;      // IPv4: the 16-byte record
constexpr int AF_INET6_ = 10;    // IPv6: the 28-byte record
constexpr int af_of_family(int family) { return family == FAMILY_IPV4 ? AF_INET_ : AF_INET6_; }
constexpr address_family family_of_af(int af) { return af == AF_INET6_ ? FAMILY_IPV6 : FAMILY_IPV4; }

// ---- stack_posix.cpp: the TCP/IP stack -----------------------------------

constexpr int SOCK_STREAM_ = 1;  // stream socket

// Codes of sock_errno(): 10000 plus the BSD errno number of the condition.
constexpr int SOCEINTR = 10004;  // a call ended by so_cancel
constexpr int SOCEFAULT = 10014;
constexpr int SOCEALREADY = 10037;
constexpr int SOCENOTSOCK = 10038;
constexpr int SOCEOPNOTSUPP = 10045;
constexpr int SOCEAFNOSUPPORT = 10047;
constexpr int SOCEADDRNOTAVAIL = 10049;
constexpr int SOCENETUNREACH = 10051;
constexpr int SOCECONNRESET = 10054;
constexpr int SOCENOBUFS = 10055;
constexpr int SOCEISCONN = 10056;
constexpr int SOCETIMEDOUT = 10060;
constexpr int SOCECONNREFUSED = 10061;
constexpr int SOCEHOSTUNREACH = 10065;
// Beyond the errno numbers: the TLS handshake failed, or the peer's
// certificate did not pass (sock_errtext gives the library's reason).
constexpr int SOCETLS = 12000;

// The most addresses of one name that the resolver hands back.
constexpr int HOST_ADDRESS_COUNT = 8;

// One address of a host: its family and its bytes in network order (4 of
// them for IPv4, 16 for IPv6).
struct host_address {
    int family;               // AF_INET_ or AF_INET6_
    unsigned char bytes[16];
};

// A host entry: the addresses of a name, of both families, in the resolver's
// order (the one it would have them tried in).
struct host_entry {
    int h_count;  // 1 to HOST_ADDRESS_COUNT
    host_address h_addr_list[HOST_ADDRESS_COUNT];
};

// A service entry: its port in network byte order.
struct serv_entry {
    std::uint16_t s_port;
};

// The 16-byte IPv4 socket-address record.
struct sockaddr_record {
    std::uint16_t family;    // AF_INET_
    std::uint16_t port;      // network byte order
    std::uint32_t addr;      // network byte order
    unsigned char rest[8];   // zero
};
static_assert(sizeof(sockaddr_record) == 16);

// The 28-byte IPv6 socket-address record.
struct sockaddr_record6 {
    std::uint16_t family;     // AF_INET6_
    std::uint16_t port;       // network byte order
    std::uint32_t flowinfo;   // zero
    unsigned char addr[16];   // network byte order
    std::uint32_t scope_id;   // zero
};
static_assert(sizeof(sockaddr_record6) == 28);

// Either record; both begin with the family and the port, so those two may be
// read through `in` whichever one was filled.
union socket_address {
    sockaddr_record in;
    sockaddr_record6 in6;
};

// What became of one address of a connect, with its times in milliseconds
// from the start of the call.
constexpr int ATTEMPT_UNTRIED = 0;    // never started: another had answered, or the call ended
constexpr int ATTEMPT_CONNECTED = 1;  // this one carries the connection now
constexpr int ATTEMPT_FAILED = 2;     // ended with code
constexpr int ATTEMPT_DROPPED = 3;    // still waiting when another one connected
struct connect_attempt {
    int outcome;
    int code;        // ATTEMPT_FAILED: why
    int started_ms;
    int ended_ms;
};
// How long an attempt has to itself before the next address is tried beside
// it (the connection attempt delay of Happy Eyeballs).
constexpr int CONNECT_ATTEMPT_DELAY_MS = 250;

// The stack's operations, one entry each, so that a test can replace any one.
struct tcpip_ops {
    int (*sock_init)();                                   // 0: ready
    std::uint32_t (*inet_addr)(const char* text);         // 0xFFFFFFFF: not dotted
    // Every address of name, both families, at most HOST_ADDRESS_COUNT of
    // them in the resolver's order: 1 found, 0 none.
    int (*gethostbyname)(const char* name, host_entry* out);
    // The services database: 1 found, 0 none.
    int (*getservbyname)(const char* name, const char* proto, serv_entry* out);
    int (*socket)(int domain, int type, int protocol);    // handle or -1; AF_INET_ or AF_INET6_
    // Connects s to the first of count addresses (1 to HOST_ADDRESS_COUNT,
    // either family, tried in their order) that answers: each is tried
    // alone for CONNECT_ATTEMPT_DELAY_MS, or until it fails, before the next
    // one starts beside it; the first to connect wins and the others are
    // dropped. s then carries that connection. attempts[i] tells what became
    // of list[i]. 0 connected; -1 with the code of the last failure, or
    // SOCEINTR when cancelled, which ends every attempt at once. For a socket
    // that so_secure marked, the TLS handshake and the check of the peer
    // follow before it returns 0.
    int (*connect)(int s, const socket_address* list, int count, connect_attempt* attempts);
    int (*send)(int s, const void* data, int n, int flags);      // taken, or -1
    int (*recv)(int s, void* buf, int n, int flags);      // >0, 0 closed, -1
    int (*soclose)(int s);
    int (*so_cancel)(int s);     // the call blocked on s fails with SOCEINTR
    // Withdraws a cancel of s: the next call on s runs as if none had been
    // made. For the thread that owns s, once its call has returned.
    int (*so_uncancel)(int s);
    int (*sock_errno)();         // code of this thread's last failed call
    // on 1: later sends wait in the stack and leave together; on 0: what
    // waits leaves at once, and every later send without delay. 0 or -1.
    int (*so_cork)(int s, int on);
    // Before connect: s speaks TLS, and its peer's certificate must name
    // peer (an IPv4 or IPv6 address in its text form, checked as an address
    // and sent without a server name; else a host name, checked as one and
    // sent as the server name). 0, or -1: SOCEOPNOTSUPP from a stack
    // without TLS.
    int (*so_secure)(int s, const char* peer);
    // The library's words for this thread's last SOCETLS failure; "" if none.
    const char* (*sock_errtext)();
    // 1 when s carries a TLS session: its protocol version and cipher name
    // (texts that live as long as the socket); 0 for a plain socket.
    int (*so_session)(int s, const char** version, const char** cipher);
};

// The stack in use: the build starts it as one of the two real ones below
// (stack_in_use_posix.cpp or stack_in_use_tls.cpp).
extern tcpip_ops tcpip;
extern const tcpip_ops tcpip_posix;   // the real one, over POSIX sockets
// stack_tls.cpp, in a TLS build only: the same sockets, each carrying TLS
// records once so_secure asked for them, plain bytes otherwise.
extern const tcpip_ops tcpip_tls;

// A port between host and network byte order, by the platform's own rule.
std::uint16_t so_htons(std::uint16_t port);
std::uint16_t so_ntohs(std::uint16_t port);
// The text form of an address holds at most this, its end included.
constexpr int ADDRESS_TEXT_SIZE = 46;

// The PEM file of the authorities that a TLS build trusts ("": the system's
// store); defined with the build settings of a TLS build.
extern const char tls_ca_file[];

// ---- address_text.cpp: addresses as text -----------------------------------

// A hexadecimal digit's value, in either case; -1 for any other character.
int hex_digit_value(char c);
// The len bytes at text as a whole address, as inet_pton reads it (dotted
// IPv4: four decimal parts, no leading zero; IPv6: groups, one "::", a dotted
// IPv4 tail): 1 with out filled, else 0 and out untouched.
int parse_ipv4_text(const char* text, int len, unsigned char out[4]);
int parse_ipv6_text(const char* text, int len, unsigned char out[16]);
// version 4 or 6: dotted, or the short IPv6 form as inet_ntop writes it; 0
// when size cannot hold it.
int format_address(int version, const unsigned char* bytes, char* out, int size);
// An IPv6 address in its text form ("2001:db8::1", no brackets) into its 16
// bytes: 1, or 0 for text that is not one.
int inet_pton6(const char* text, unsigned char* bytes);
// The text form of an address in its own family, dotted for IPv4 and the
// shortest form for IPv6, cut to size.
void address_text(const host_address* address, char* text, int size);

// ---- errno_map.cpp: Linux errno to the stack's codes ----------------------

int sock_code_from_errno(int err);

// ---- control.cpp: sleep, threads, process exit, the clock and the wait ------

constexpr unsigned long DCWW_WAIT = 0;
constexpr unsigned long ERROR_INVALID_THREADID = 309;

struct control_ops {
    void (*DosSleep)(std::uint32_t ms);
    // Starts entry(arg) on a new thread; returns its identifier, or -1 with
    // errno set. The stack size is raised to what the platform needs.
    int (*beginthread)(void (*entry)(void*), void* stack, unsigned stack_size, void* arg);
    unsigned long (*DosWaitThread)(int* tid, unsigned long option);  // 0 or an error code
    void (*exit)(int code);   // never returns; stdout flushed, no destructor runs
    // The stop event: a pause of up to ms (on the monotonic clock, which a
    // suspend stops: the watchdog counts the seconds the peer had) that ends as soon as the event is
    // posted (or at once when a post is pending, which it then takes).
    void (*wait_stop_event)(std::uint32_t ms);
    void (*post_stop_event)();
    // Milliseconds on the clock that counts suspend (CLOCK_BOOTTIME), which
    // no change of the wall clock moves; the time base of every deadline
    // below. DosSleep sleeps on it too.
    std::uint64_t (*clock_ms)();
    // Waits until fd is readable (-1: no descriptor) or clock_ms() reaches
    // until_ms (WAIT_FOREVER: no deadline), a suspend counted: a deadline
    // passed while the machine slept ends the wait as it resumes. Main thread. 1 readable, 0 the deadline
    // reached, -1 with errno set. Signals need not end it: their handler ends
    // the process.
    int (*wait_readable)(int fd, std::uint64_t until_ms);
    // A wait without a time limit that ends as soon as the wake event or the
    // stop event is posted (or at once when a post of either is pending); it
    // takes both posts. The one-second pause above ignores the wake event.
    void (*wait_wake_event)();
    void (*post_wake_event)();
    // Seconds since the epoch on the wall clock: for the times that a peer
    // names as dates, and for telling the user when something will be.
    std::int64_t (*wall_clock_s)();
};

constexpr std::uint64_t WAIT_FOREVER = UINT64_MAX;

// The poll timeout that waits from now toward until_ms: -1 for WAIT_FOREVER,
// 0 once it has passed, else what is left, cut to the longest one poll takes.
int poll_timeout_ms(std::uint64_t now_ms, std::uint64_t until_ms);

extern control_ops control;
extern const control_ops control_posix;

// Descriptors 0, 1 and 2 made open, on /dev/null where they are not, so that
// no file or socket the agent opens later takes one of them. Call first.
void open_standard_descriptors();

// ---- console.cpp: standard output ----------------------------------------

// 1 when standard output is the journal's stream (JOURNAL_STREAM names its
// device and inode). Asked once, at start.
int console_is_journal();

// One piece of a console record; the pieces are written in one call.
struct console_piece {
    const char* data;
    std::size_t len;
};
constexpr int CONSOLE_PIECES_MAX = 4;
// Writes the pieces to standard output. wait_ms -1: as long as the console
// needs; 0: only when it takes them at once; else at most that many
// milliseconds. 1 when all was written, 0 when the console failed or did
// not take them in time (then maybe a part).
int console_write(const console_piece* pieces, int count, int wait_ms);

// ---- service_manager.cpp: the service manager's notifications -------------

struct service_ops {
    // Sends one state line set ("READY=1", "STATUS=...", "STOPPING=1") to the
    // socket that NOTIFY_SOCKET names (a path, or an abstract name beginning
    // with '@'): 1 sent, 0 none named, -1 not sent (errno set). Never blocks.
    int (*notify)(const char* state);
};

extern service_ops service_manager;
extern const service_ops service_manager_posix;

// ---- signals.cpp: the five signals ----------------------------------------

constexpr int SIGNAL_COUNT = 5;
// abort, break (Ctrl-\ stands for Ctrl-Break), interrupt, termination, hang-up
extern const int handled_signals[SIGNAL_COUNT];

// Blocks the five signals in the calling thread (so in every thread started
// after it) and starts a thread that waits for them and calls handler(sig)
// outside signal context. Call before any other thread exists. 1, or 0 with
// errno set and the signals unblocked again.
int start_signal_thread(void (*handler)(int));
// A console whose reader went away makes its writes fail instead of ending the
// process. Call before the first write.
void ignore_broken_pipe();

// ---- netlink_linux.cpp: the kernel's routing socket -------------------------

// The layout of the kernel's routing messages, which detect/ reads (the .cpp
// checks every number against the kernel's headers). Messages and their
// attributes are in host byte order and aligned to 4 bytes.
constexpr int NL_ALIGN = 4;
constexpr int NL_HEADER_SIZE = 16;      // length u32, type u16, flags u16, sequence u32, sender u32
constexpr int NL_ATTR_HEADER_SIZE = 4;  // length u16 (header included), type u16
constexpr int NL_NOOP = 1;
constexpr int NL_ERROR = 2;             // body: error s32 (0 or -errno), then the request's header
constexpr int NL_DONE = 3;              // the end of a dump
constexpr int NL_OVERRUN = 4;
constexpr int NL_NEWADDR = 20;
constexpr int NL_DELADDR = 21;
constexpr int NL_NEWROUTE = 24;
constexpr int NL_DELROUTE = 25;
constexpr int NL_IFADDR_SIZE = 8;    // family, prefix length, flags, scope (u8 each), interface index u32
constexpr int NL_RTMSG_SIZE = 12;    // family, dst length, src length, tos, table, protocol, scope, type; flags u32
constexpr int NL_CACHEINFO_SIZE = 16;  // preferred and valid lifetime (seconds, u32), two stamps
constexpr int NL_IFA_ADDRESS = 1;
constexpr int NL_IFA_LOCAL = 2;
constexpr int NL_IFA_CACHEINFO = 6;
constexpr int NL_IFA_FLAGS = 8;      // u32: all the address's flags
constexpr std::uint32_t NL_F_TEMPORARY = 0x01;  // IPv6 privacy address (for IPv4 the bit means secondary)
constexpr std::uint32_t NL_F_OPTIMISTIC = 0x04;
constexpr std::uint32_t NL_F_DADFAILED = 0x08;
constexpr std::uint32_t NL_F_DEPRECATED = 0x20;
constexpr std::uint32_t NL_F_TENTATIVE = 0x40;
constexpr int NL_RTA_DST = 1;
constexpr int NL_RTA_OIF = 4;
constexpr int NL_RTA_GATEWAY = 5;
constexpr int NL_RTA_PREFSRC = 7;
constexpr int NL_RTA_TABLE = 15;
constexpr int NL_TABLE_LOCAL = 255;
constexpr int NL_RTN_UNICAST = 1;  // a route's type: a gateway or a direct link
constexpr int NL_NOTICES_DROPPED = 105;    // error(): the kernel dropped notices that found the socket full
constexpr int NL_DATAGRAM_TRUNCATED = 90;  // error(): a datagram larger than the buffer, its rest lost

// Versions are 4 and 6 (IPv4, IPv6); handles are the sockets' descriptors.
struct netlink_ops {
    // A routing socket that never blocks; with changes 1 it also gets the
    // notices of address and route changes of both versions. Handle or -1.
    int (*open)(int changes);
    // Asks for the route the kernel would take toward to (4 or 16 bytes),
    // which sends no packet. The request's sequence number, or -1.
    int (*ask_route)(int h, int version, const unsigned char* to);
    // Asks for every address of one version (a dump that ends in NL_DONE).
    int (*ask_addresses)(int h, int version);
    // The next datagram from the kernel into buf, waiting up to wait_ms for
    // one (0: only what is there). Bytes; 0 when none came; -1 on a failure
    // (error() tells; NL_NOTICES_DROPPED, NL_DATAGRAM_TRUNCATED among
    // them). Datagrams from any sender but the kernel are dropped.
    int (*receive)(int h, unsigned char* buf, int size, int wait_ms);
    int (*close)(int h);
    int (*descriptor)(int h);  // what a wait for its notices waits on
    int (*error)();            // errno of this thread's last failure here
    // The name of interface index into out: 1, or 0 when there is none or
    // it does not fit.
    int (*interface_name)(int index, char* out, int size);
};

extern netlink_ops netlink;
extern const netlink_ops netlink_linux;

// ---- udp_linux.cpp: datagrams to and from the LAN's gateway --------------------

// Who sent a datagram: its version, address (4 or 16 bytes), port, and for
// IPv6 the interface it came in on (0 for IPv4).
struct udp_peer {
    int version;
    unsigned char address[16];
    int port;
    int scope;
};

// Versions are 4 and 6; handles are the sockets' descriptors, so that a wait
// can take them beside the routing socket's.
struct udp_ops {
    // A socket that never blocks and talks only to address (4 or 16 bytes)
    // at port; scope: the interface of a link-local IPv6 address, else 0.
    // Handle or -1.
    int (*open_to)(int version, const unsigned char* address, int port, int scope);
    // A socket that receives what is sent to the multicast group (4 or 16
    // bytes; for IPv6 what is sent to any group the host is in, as a
    // link-local group binds to one interface only) at port, on every
    // interface, beside any other listener of it. Handle or -1.
    int (*open_group)(int version, const unsigned char* group, int port);
    // The address (4 or 16 bytes) and port that h sends from: 0, or -1.
    int (*local)(int h, unsigned char* address, int* port);
    int (*send)(int h, const void* data, int n);  // n, or -1
    // The next datagram waiting, without blocking: its whole length, of
    // which at most size bytes are in buf (a longer one is cut), with its
    // sender in *from; 0 when none waits (an empty datagram is dropped), or
    // after 64 dropped in a row, the rest left for the next call; -1.
    int (*receive)(int h, unsigned char* buf, int size, udp_peer* from);
    // Waits until one of the count descriptors (-1: none) is readable or
    // control.clock_ms() reaches until_ms (WAIT_FOREVER: never): the bits
    // 1 << i of the readable ones, 0 at the deadline, -1.
    int (*wait)(const int* descriptors, int count, std::uint64_t until_ms);
    int (*close)(int h);
    int (*error)();  // errno of this thread's last failure here
    // n bytes from the kernel's random source: 1, or 0.
    int (*random)(unsigned char* out, int n);
};

extern udp_ops udp;
extern const udp_ops udp_linux;

// ---- upnp_miniupnpc.cpp (ZEMORAL_UPNP) or upnp_none.cpp: UPnP IGD ------------

constexpr int UPNP_NONE = 0;   // no IGD of the gateway's answered
constexpr int UPNP_FOUND = 1;  // its external address, as text
constexpr int UPNP_EMPTY = 2;  // the IGD answered, with no address
constexpr int UPNP_DISCOVERY_MS = 2000;

struct upnp_ops {
    bool built;  // false: the build asks no gateway over UPnP
    // Discovery (SSDP M-SEARCH, up to UPNP_DISCOVERY_MS), then
    // GetExternalIPAddress of the WAN IP (or PPP) connection service of the
    // IGD whose description and control URL are both at gateway (4 bytes)
    // itself; another device's answer is never asked. out: the address's
    // text (size at least 16).
    int (*external_address)(const unsigned char* gateway, char* out, int size);
};

extern upnp_ops upnp;
