// Opening the one TCP connection of an update exchange.
#include "net/net.h"

#include "agent/state.h"
#include "diag/diag.h"
#include "platform/platform.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace {

// The failure message of a connect that ended with code.
void log_connect_failure(int code, const char* name, int port, const sockaddr_record* rec)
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

// connect_socket but for the end of an exchange that failed.
int open_connection(const char* name, int port)
{
    char msg[LOG_MSG_SIZE];
    std::snprintf(msg, sizeof msg, "Attempting to connect with \"%s\" using port %d.", name, port);
    log_message(1, msg);
    start_exchange(name);

    std::memset(agent.rx_buf, 0, sizeof agent.rx_buf);
    agent.rx_pos = 0;
    agent.rx_len = 0;
    agent.rx_count = 0;

    std::uint32_t addr = tcpip.inet_addr(name);
    if (addr == 0xFFFFFFFFu) {
        host_entry host{};
        if (!tcpip.gethostbyname(name, &host)) {
            std::snprintf(msg, sizeof msg, "*** ERROR in connect_socket() - no DNS record for \"%s\".", name);
            log_message(0, msg);
            return 0;
        }
        addr = 0;
        int len = host.h_length < 4 ? host.h_length : 4;
        std::memcpy(&addr, host.address, static_cast<std::size_t>(len < 0 ? 0 : len));
    }

    sockaddr_record rec;
    std::memset(&rec, 0, sizeof rec);
    rec.family = AF_INET_;
    rec.addr = addr;

    const auto* octet = reinterpret_cast<const unsigned char*>(&addr);
    std::snprintf(msg, sizeof msg, "Host name \"%s\" translated to \"%d.%d.%d.%d\".", name, octet[0], octet[1],
                  octet[2], octet[3]);
    log_message(1, msg);

    if (port != 0) {
        rec.port = bswap(static_cast<std::uint16_t>(port & 0xFFFF));
    } else {
        serv_entry serv{};
        if (!tcpip.getservbyname("www-http", "tcp", &serv)) {
            std::snprintf(msg, sizeof msg, "*** ERROR %d in connect_socket() determining port for HTTP.",
                          tcpip.sock_errno());
            log_message(0, msg);
            return 0;
        }
        rec.port = serv.s_port;
    }

    agent.sock.store(tcpip.socket(AF_INET_, SOCK_STREAM_, 0));
    if (agent.sock.load() == -1) {
        std::snprintf(msg, sizeof msg, "*** ERROR %d in connect_socket() attempting to allocate a socket.",
                      tcpip.sock_errno());
        log_message(0, msg);
        return 0;
    }
    std::snprintf(msg, sizeof msg, "Socket number %d allocated.", agent.sock.load());
    log_message(1, msg);

    arm_call();
    int rc = tcpip.connect(agent.sock.load(), &rec, sizeof rec);
    disarm_call();
    if (rc == 0) {
        std::snprintf(msg, sizeof msg, "Connected to \"%s\" port %d.", name, static_cast<int>(bswap(rec.port)));
        log_message(1, msg);
        const char* version = nullptr;
        const char* cipher = nullptr;
        if (tcpip.so_session(agent.sock.load(), &version, &cipher)) {
            std::snprintf(msg, sizeof msg, "Secured by %s using cipher %s.", version, cipher);
            log_message(1, msg);
        }
        return 1;
    }
    log_connect_failure(tcpip.sock_errno(), name, port, &rec);
    tcpip.soclose(agent.sock.load());
    agent.sock.store(-1);
    return 0;
}

}  // namespace

int connect_socket(const char* name, int port)
{
    if (open_connection(name, port))
        return 1;
    end_exchange();
    return 0;
}
