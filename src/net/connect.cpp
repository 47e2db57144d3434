// Opening the one TCP connection of an exchange: the name's addresses, the
// port, the socket, TLS where the caller asks for it, and the connect that
// races the addresses under one armed call of the watchdog.
#include "net/net.h"

#include "state/state.h"
#include "diag/diag.h"
#include "platform/platform.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace {

// The failure message of a connect that ended with code.
void log_connect_failure(int code, const char* name, int port, const socket_address* rec)
{
    char msg[LOG_MSG_SIZE];
    int s = agent.sock.load();
    switch (code) {
    case SOCEFAULT:
        // All the digits of the record's address, however wide addresses are.
        std::snprintf(msg, sizeof msg,
                      "*** ERROR in connect_socket() - Invalid sockaddr_in structure, address %0*" PRIXPTR ".",
                      static_cast<int>(2 * sizeof(void*)), reinterpret_cast<std::uintptr_t>(rec));
        break;
    case SOCEALREADY:
        std::snprintf(msg, sizeof msg, "*** ERROR in connect_socket() - Socket %d in use by another process.", s);
        break;
    case SOCENOTSOCK:
        std::snprintf(msg, sizeof msg, "*** ERROR in connect_socket() - Invalid socket number: %d.", s);
        break;
    case SOCEOPNOTSUPP:
        std::snprintf(msg, sizeof msg, "*** ERROR in connect_socket() - socket %d does not support connect().", s);
        break;
    case SOCEAFNOSUPPORT:
        std::snprintf(msg, sizeof msg,
                      "*** ERROR in connect_socket() - \"%s\" does not support internet addressing.", name);
        break;
    case SOCEADDRNOTAVAIL:
    case SOCENETUNREACH:
    case SOCEHOSTUNREACH:
        std::snprintf(msg, sizeof msg, "*** ERROR in connect_socket() - \"%s\" is unreachable at this time.", name);
        break;
    case SOCENOBUFS:
        std::snprintf(msg, sizeof msg, "*** ERROR in connect_socket() - no buffer space available.");
        break;
    case SOCEISCONN:
        std::snprintf(msg, sizeof msg, "*** ERROR in connect_socket() - Socket %d is already connected.", s);
        break;
    case SOCETIMEDOUT:
        std::snprintf(msg, sizeof msg, "*** ERROR in connect_socket() - connection timed out.");
        break;
    case SOCECONNREFUSED:
        std::snprintf(msg, sizeof msg,
                      "*** ERROR in connect_socket() - \"%s\" is not accepting connections at this time.", name);
        break;
    case SOCETLS:
        std::snprintf(msg, sizeof msg, "*** ERROR in connect_socket() - TLS handshake with \"%s\" failed: %s.", name,
                      tcpip.sock_errtext());
        break;
    default:
        std::snprintf(msg, sizeof msg, "*** ERROR %d in connect_socket() connecting to \"%s\" using port %d.",
                      code, name, port);
        break;
    }
    log_message(0, msg);
}

// A dotted IPv4 address, a bracketed IPv6 one, or a name for the resolver:
// its addresses in host, and in peer the name that a TLS peer's certificate
// must carry (an IPv6 address without its brackets). 1, or 0 once logged.
int find_addresses(const char* name, host_entry* host, char* peer, int peer_size)
{
    char msg[LOG_MSG_SIZE];
    std::snprintf(peer, static_cast<std::size_t>(peer_size), "%s", name);
    std::memset(host, 0, sizeof *host);
    std::size_t len = std::strlen(name);
    if (len >= 2 && name[0] == '[' && name[len - 1] == ']') {
        std::snprintf(peer, static_cast<std::size_t>(peer_size), "%.*s", static_cast<int>(len - 2), name + 1);
        host->h_count = 1;
        host->h_addr_list[0].family = AF_INET6_;
        if (len - 2 < static_cast<std::size_t>(peer_size) && inet_pton6(peer, host->h_addr_list[0].bytes))
            return 1;
        std::snprintf(msg, sizeof msg, "*** ERROR in connect_socket() - \"%s\" is not an IPv6 address.", name);
        log_message(0, msg);
        return 0;
    }
    std::uint32_t addr = tcpip.inet_addr(name);
    if (addr != 0xFFFFFFFFu) {
        host->h_count = 1;
        host->h_addr_list[0].family = AF_INET_;
        std::memcpy(host->h_addr_list[0].bytes, &addr, 4);
        return 1;
    }
    if (!tcpip.gethostbyname(name, host) || host->h_count < 1) {
        std::snprintf(msg, sizeof msg, "*** ERROR in connect_socket() - no DNS record for \"%s\".", name);
        log_message(0, msg);
        return 0;
    }
    if (host->h_count > HOST_ADDRESS_COUNT)
        host->h_count = HOST_ADDRESS_COUNT;
    return 1;
}

// The order of the attempts: the resolver's within each family, the families
// taking turns from the first address's on, so that a family that does not
// answer holds the other back by one attempt delay at most.
void interleave(const host_entry* host, host_address* order)
{
    host_address same[HOST_ADDRESS_COUNT];
    host_address other[HOST_ADDRESS_COUNT];
    int n_same = 0;
    int n_other = 0;
    for (int i = 0; i < host->h_count; i++) {
        if (host->h_addr_list[i].family == host->h_addr_list[0].family)
            same[n_same++] = host->h_addr_list[i];
        else
            other[n_other++] = host->h_addr_list[i];
    }
    int n = 0;
    for (int i = 0; i < n_same || i < n_other; i++) {
        if (i < n_same)
            order[n++] = same[i];
        if (i < n_other)
            order[n++] = other[i];
    }
}

void fill_record(socket_address* rec, const host_address* address, std::uint16_t net_port)
{
    std::memset(rec, 0, sizeof *rec);
    if (address->family == AF_INET6_) {
        rec->in6.family = AF_INET6_;
        rec->in6.port = net_port;
        std::memcpy(rec->in6.addr, address->bytes, 16);
    } else {
        rec->in.family = AF_INET_;
        rec->in.port = net_port;
        std::memcpy(&rec->in.addr, address->bytes, 4);
    }
}

void log_translation(const char* name, const host_address* order, int count)
{
    char msg[LOG_MSG_SIZE];
    char text[ADDRESS_TEXT_SIZE];
    address_text(&order[0], text, sizeof text);
    if (count > 1)
        std::snprintf(msg, sizeof msg, "Host name \"%s\" translated to %d addresses.", name, count);
    else if (order[0].family == AF_INET6_)
        std::snprintf(msg, sizeof msg, "Host name \"%s\" translated to \"%s\" (IPv6).", name, text);
    else
        std::snprintf(msg, sizeof msg, "Host name \"%s\" translated to \"%s\".", name, text);
    log_message(1, msg);
}

// What became of each address that was tried, in the order they were.
void log_attempts(const host_address* order, const connect_attempt* attempts, int count)
{
    for (int i = 0; i < count; i++) {
        const connect_attempt& a = attempts[i];
        if (a.outcome == ATTEMPT_UNTRIED)
            continue;
        char text[ADDRESS_TEXT_SIZE];
        address_text(&order[i], text, sizeof text);
        char msg[LOG_MSG_SIZE];
        int n = std::snprintf(msg, sizeof msg, "Address \"%s\" (%s), tried at %d ms, ", text,
                              family_name(family_of_af(order[i].family)), a.started_ms);
        if (n < 0 || n >= static_cast<int>(sizeof msg))
            continue;
        if (a.outcome == ATTEMPT_CONNECTED)
            std::snprintf(msg + n, sizeof msg - static_cast<std::size_t>(n), "connected at %d ms.", a.ended_ms);
        else if (a.outcome == ATTEMPT_DROPPED)
            std::snprintf(msg + n, sizeof msg - static_cast<std::size_t>(n),
                          "dropped at %d ms: another one answered first.", a.ended_ms);
        else
            std::snprintf(msg + n, sizeof msg - static_cast<std::size_t>(n), "failed at %d ms with code %d.",
                          a.ended_ms, a.code);
        log_message(1, msg);
    }
}

// The socket for the attempts: of the first address's family, else of the
// other one's where the stack has no sockets of the first (a host without
// IPv6 still reaches a name's IPv4 addresses).
int allocate_socket(const host_address* order, int count)
{
    int s = tcpip.socket(order[0].family, SOCK_STREAM_, 0);
    if (s != -1 || tcpip.sock_errno() != SOCEAFNOSUPPORT)
        return s;
    for (int i = 1; i < count; i++)
        if (order[i].family != order[0].family)
            return tcpip.socket(order[i].family, SOCK_STREAM_, 0);
    return s;
}

// Marks the socket for TLS with its peer's name; 1, or 0 once logged.
int secure_socket(const char* name, const char* peer)
{
    if (tcpip.so_secure(agent.sock.load(), peer) == 0)
        return 1;
    char msg[LOG_MSG_SIZE];
    int code = tcpip.sock_errno();
    if (code == SOCEOPNOTSUPP)
        std::snprintf(msg, sizeof msg, "*** ERROR in connect_socket() - TLS to \"%s\" is not available in this build.",
                      name);
    else
        std::snprintf(msg, sizeof msg, "*** ERROR %d in connect_socket() preparing TLS for \"%s\".", code, name);
    log_message(0, msg);
    return 0;
}

}  // namespace

int http_service_port(int port_setting, int secure)
{
    if (port_setting != 0)
        return port_setting;
    // Debian's database has no "www-http"; its HTTP service is "http".
    static const char* const plain[] = {"www-http", "http", "www"};
    static const char* const tls[] = {"https"};
    const char* const* names = secure ? tls : plain;
    int count = secure ? 1 : 3;
    for (int i = 0; i < count; i++) {
        serv_entry entry{};
        if (tcpip.getservbyname(names[i], "tcp", &entry))
            return so_ntohs(entry.s_port);
    }
    return secure ? 443 : 80;
}

namespace {

// connect_socket but for the end of an exchange that failed.
int open_connection(const char* name, int port, int secure)
{
    char msg[LOG_MSG_SIZE];
    std::snprintf(msg, sizeof msg, "Attempting to connect with \"%s\" using port %d.", name, port);
    log_message(1, msg);
    start_exchange(name);

    reset_exchange_state();

    host_entry host;
    char peer[TEXT_FIELD_SIZE];
    if (!find_addresses(name, &host, peer, sizeof peer))
        return 0;
    host_address order[HOST_ADDRESS_COUNT];
    interleave(&host, order);
    const int count = host.h_count;
    log_translation(name, order, count);

    std::uint16_t net_port = so_htons(static_cast<std::uint16_t>(
        port != 0 ? port & 0xFFFF : http_service_port(http_port_setting, secure) & 0xFFFF));
    socket_address list[HOST_ADDRESS_COUNT];
    for (int i = 0; i < count; i++)
        fill_record(&list[i], &order[i], net_port);

    agent.sock.store(allocate_socket(order, count));
    if (agent.sock.load() == -1) {
        std::snprintf(msg, sizeof msg, "*** ERROR %d in connect_socket() attempting to allocate a socket.",
                      tcpip.sock_errno());
        log_message(0, msg);
        return 0;
    }
    std::snprintf(msg, sizeof msg, "Socket number %d allocated.", agent.sock.load());
    log_message(1, msg);
    if (secure && !secure_socket(name, peer)) {
        close_connection();
        return 0;
    }

    connect_attempt attempts[HOST_ADDRESS_COUNT];
    arm_call();
    int rc = tcpip.connect(agent.sock.load(), list, count, attempts);
    disarm_call();
    // The failure's code, taken before anything else can touch it.
    int code = rc == 0 ? 0 : tcpip.sock_errno();
    if (count > 1)
        log_attempts(order, attempts, count);
    if (rc == 0) {
        std::snprintf(msg, sizeof msg, "Connected to \"%s\" port %d.", name, static_cast<int>(so_ntohs(net_port)));
        log_message(1, msg);
        const char* version = nullptr;
        const char* cipher = nullptr;
        if (tcpip.so_session(agent.sock.load(), &version, &cipher)) {
            std::snprintf(msg, sizeof msg, "Secured by %s using cipher %s.", version, cipher);
            log_message(1, msg);
        }
        return 1;
    }
    log_connect_failure(code, name, port, &list[0]);
    close_connection();
    return 0;
}

}  // namespace

int connect_socket(const char* name, int port, int secure)
{
    if (open_connection(name, port, secure))
        return 1;
    end_exchange();
    return 0;
}
