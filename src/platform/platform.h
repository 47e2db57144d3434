// Platform services: our own small stand-ins for the TCP/IP stack, the sleep,
// the threads, the signals and the process exit that the agent was written
// against. This folder is the only place that calls POSIX socket, thread and
// signal APIs; tests replace entries of the tables below to script a stack or
// a clock of their own.
#pragma once

#include <cstdint>

// ---- stack_posix.cpp: the TCP/IP stack -----------------------------------

constexpr int AF_INET_ = 2;      // address family of the 16-byte record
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

// A host entry: the first IPv4 address of a name, in network byte order.
struct host_entry {
    int h_length;            // bytes in address (4)
    unsigned char address[4];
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

// The stack's operations, one entry each, so that a test can replace any one.
struct tcpip_ops {
    int (*sock_init)();                                   // 0: ready
    std::uint32_t (*inet_addr)(const char* text);         // 0xFFFFFFFF: not dotted
    int (*gethostbyname)(const char* name, host_entry* out);       // 1 found, 0 none
    int (*getservbyname)(const char* name, const char* proto, serv_entry* out);
    int (*socket)(int domain, int type, int protocol);    // handle or -1
    int (*connect)(int s, const sockaddr_record* rec, int len);  // 0 connected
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
    // The services database that getservbyname consults: 1 found, 0 none.
    int (*services_lookup)(const char* name, const char* proto, serv_entry* out);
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
// stack_tls.cpp, in a TLS build only: the same sockets carrying TLS records.
extern const tcpip_ops tcpip_tls;

std::uint16_t bswap(std::uint16_t value);

// The port that "www-http" stands for, given the build's port setting (0:
// none); always 1.
int http_service_port(int port_setting, serv_entry* out);

// The HTTP port that the build asks for (0: the platform's HTTP service);
// defined with the other build settings.
extern const int http_port_setting;
// The update service's host, which a TLS peer's certificate must name.
extern const char update_host[];
// The PEM file of the authorities that a TLS build trusts ("": the system's
// store); defined with the build settings of a TLS build.
extern const char tls_ca_file[];

// ---- errno_map.cpp: Linux errno to the stack's codes ----------------------

int sock_code_from_errno(int err);

// ---- control.cpp: sleep, threads, process exit ----------------------------

constexpr unsigned long DCWW_WAIT = 0;
constexpr unsigned long ERROR_INVALID_THREADID = 309;

struct control_ops {
    void (*DosSleep)(std::uint32_t ms);
    // Starts entry(arg) on a new thread; returns its identifier, or -1 with
    // errno set. The stack size is raised to what the platform needs.
    int (*beginthread)(void (*entry)(void*), void* stack, unsigned stack_size, void* arg);
    unsigned long (*DosWaitThread)(int* tid, unsigned long option);  // 0 or an error code
    void (*exit)(int code);   // never returns; stdout flushed, no destructor runs
    // The stop event: a pause of up to ms that ends as soon as the event is
    // posted (or at once when a post is pending, which it then takes).
    void (*wait_stop_event)(std::uint32_t ms);
    void (*post_stop_event)();
    // A wait without a time limit that ends as soon as the wake event or the
    // stop event is posted (or at once when a post of either is pending); it
    // takes both posts. The one-second pause above ignores the wake event.
    void (*wait_wake_event)();
    void (*post_wake_event)();
};

extern control_ops control;
extern const control_ops control_posix;

// Descriptors 0, 1 and 2 made open, on /dev/null where they are not, so that
// no file or socket the agent opens later takes one of them. Call first.
void open_standard_descriptors();

// ---- console.cpp: standard output ----------------------------------------

// 1 when standard output takes a short record at once, without waiting.
int console_ready();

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
