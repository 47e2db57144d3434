// The TCP/IP stack over POSIX sockets, IPv4, with a cancel that no timing can
// lose: every socket is non-blocking and each wait polls it together with a
// wake-up descriptor that so_cancel makes readable for the rest of its life.
#include "platform.h"
#include "stack_slots.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include "locks.h"
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

namespace posix_stack {

thread_local int last_code = 0;

int fail_code(int code)
{
    last_code = code;
    return -1;
}

int fail_errno()
{
    return fail_code(sock_code_from_errno(errno));
}

slot slots[SLOT_COUNT];
plain_mutex slots_lock;  // guards fd and wake of every slot

// The slot of s, or none; for a caller that holds slots_lock.
slot* slot_held(int s)
{
    for (slot& sl : slots)
        if (sl.fd >= 0 && sl.fd == s)
            return &sl;
    return nullptr;
}

slot* find_slot(int s)
{
    lock_hold hold(slots_lock);
    return slot_held(s);
}

int wait_ready(slot* sl, short events)
{
    for (;;) {
        if (sl->cancelled.load())
            return fail_code(SOCEINTR);
        pollfd p[2] = {{sl->fd, events, 0}, {sl->wake, POLLIN, 0}};
        int r = ::poll(p, 2, -1);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return fail_errno();
        }
        if (p[1].revents != 0)
            return fail_code(SOCEINTR);
        if (p[0].revents != 0)
            return 0;
    }
}

int posix_sock_init()
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 1;
    ::close(fd);
    return 0;
}

std::uint32_t posix_inet_addr(const char* text)
{
    return ::inet_addr(text);
}

int posix_gethostbyname(const char* name, host_entry* out)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (::getaddrinfo(name, nullptr, &hints, &list) != 0 || list == nullptr)
        return 0;
    const auto* in = reinterpret_cast<const sockaddr_in*>(list->ai_addr);
    out->h_length = 4;
    std::memcpy(out->address, &in->sin_addr.s_addr, 4);
    ::freeaddrinfo(list);
    return 1;
}

int lookup_service(const char* name, const char* proto, serv_entry* out)
{
    servent entry{};
    servent* found = nullptr;
    char buf[1024];
    if (::getservbyname_r(name, proto, &entry, buf, sizeof buf, &found) != 0 || found == nullptr)
        return 0;
    out->s_port = static_cast<std::uint16_t>(found->s_port);
    return 1;
}

int posix_getservbyname(const char* name, const char* proto, serv_entry* out)
{
    if (std::strcmp(name, "www-http") == 0 && std::strcmp(proto, "tcp") == 0)
        return http_service_port(http_port_setting, out);
    return tcpip.services_lookup(name, proto, out);
}

// A port that the build names is the builder's choice and wins; otherwise the
// first of the services found in the database, else the fallback port.
int service_port(int port_setting, const char* const* services, int count, std::uint16_t fallback,
                 serv_entry* out)
{
    if (port_setting != 0) {
        out->s_port = htons(static_cast<std::uint16_t>(port_setting));
        return 1;
    }
    for (int i = 0; i < count; i++)
        if (tcpip.services_lookup(services[i], "tcp", out))
            return 1;
    out->s_port = htons(fallback);
    return 1;
}

}  // namespace posix_stack

// Plain HTTP: the database's "www-http" (which Debian's lacks), "http" or
// "www" entry, else 80.
int http_service_port(int port_setting, serv_entry* out)
{
    static const char* const services[] = {"www-http", "http", "www"};
    return posix_stack::service_port(port_setting, services, 3, 80, out);
}

namespace posix_stack {

int posix_socket(int domain, int type, int protocol)
{
    if (domain != AF_INET_)
        return fail_code(SOCEAFNOSUPPORT);
    if (type != SOCK_STREAM_)
        return fail_code(sock_code_from_errno(ESOCKTNOSUPPORT));
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
    if (fd < 0)
        return fail_errno();
    int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        int err = errno;
        ::close(fd);
        return fail_code(sock_code_from_errno(err));
    }
    lock_hold hold(slots_lock);
    for (slot& sl : slots) {
        if (sl.fd < 0) {
            sl.fd = fd;
            sl.wake = wake;
            sl.cancelled.store(false);
            return fd;
        }
    }
    ::close(fd);
    ::close(wake);
    return fail_code(SOCENOBUFS);
}

int posix_connect(int s, const sockaddr_record* rec, int len)
{
    slot* sl = find_slot(s);
    if (sl == nullptr)
        return fail_code(SOCENOTSOCK);
    if (rec == nullptr)
        return fail_code(SOCEFAULT);
    if (len != static_cast<int>(sizeof(sockaddr_record)))
        return fail_code(sock_code_from_errno(EINVAL));
    if (sl->cancelled.load())
        return fail_code(SOCEINTR);
    sockaddr_in to{};
    to.sin_family = rec->family;
    to.sin_port = rec->port;
    to.sin_addr.s_addr = rec->addr;
    if (::connect(sl->fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0)
        return 0;
    if (errno != EINPROGRESS)
        return fail_errno();
    // Shutting a socket down does not end a pending connect on Linux; the
    // wake-up descriptor does.
    if (wait_ready(sl, POLLOUT) < 0)
        return -1;
    int err = 0;
    socklen_t err_len = sizeof err;
    if (::getsockopt(sl->fd, SOL_SOCKET, SO_ERROR, &err, &err_len) < 0)
        return fail_errno();
    if (err != 0)
        return fail_code(sock_code_from_errno(err));
    return 0;
}

int posix_send(int s, const void* data, int n, int flags)
{
    slot* sl = find_slot(s);
    if (sl == nullptr)
        return fail_code(SOCENOTSOCK);
    for (;;) {
        if (sl->cancelled.load())
            return fail_code(SOCEINTR);
        // MSG_NOSIGNAL: a reset peer gives an error code, never SIGPIPE.
        ssize_t r = ::send(sl->fd, data, static_cast<size_t>(n < 0 ? 0 : n),
                           flags | MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r >= 0)
            return static_cast<int>(r);
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return fail_errno();
        if (wait_ready(sl, POLLOUT) < 0)
            return -1;
    }
}

int posix_recv(int s, void* buf, int n, int flags)
{
    slot* sl = find_slot(s);
    if (sl == nullptr)
        return fail_code(SOCENOTSOCK);
    for (;;) {
        if (sl->cancelled.load())
            return fail_code(SOCEINTR);
        ssize_t r = ::recv(sl->fd, buf, static_cast<size_t>(n < 0 ? 0 : n), flags | MSG_DONTWAIT);
        if (r >= 0)
            return static_cast<int>(r);
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return fail_errno();
        if (wait_ready(sl, POLLIN) < 0)
            return -1;
    }
}

int posix_soclose(int s)
{
    lock_hold hold(slots_lock);
    slot* sl = slot_held(s);
    if (sl == nullptr)
        return fail_code(SOCENOTSOCK);
    ::close(sl->fd);
    ::close(sl->wake);
    sl->fd = -1;
    sl->wake = -1;
    sl->cancelled.store(false);
    return 0;
}

int posix_so_cancel(int s)
{
    lock_hold hold(slots_lock);
    slot* sl = slot_held(s);
    if (sl == nullptr)
        return fail_code(SOCENOTSOCK);
    sl->cancelled.store(true);
    std::uint64_t one = 1;
    // The counter stays readable until the socket is closed.
    if (::write(sl->wake, &one, sizeof one) < 0 && errno != EAGAIN)
        return fail_errno();
    return 0;
}

int posix_so_uncancel(int s)
{
    lock_hold hold(slots_lock);
    slot* sl = slot_held(s);
    if (sl == nullptr)
        return fail_code(SOCENOTSOCK);
    sl->cancelled.store(false);
    std::uint64_t count = 0;
    // Reading the counter resets it: the wake-up descriptor is quiet again.
    if (::read(sl->wake, &count, sizeof count) < 0 && errno != EAGAIN)
        return fail_errno();
    return 0;
}

int posix_sock_errno()
{
    return last_code;
}

// Lines sent one by one would leave as one segment each, the second held by
// Nagle's rule until a peer that delays its acknowledgements lets it go.
int posix_so_cork(int s, int on)
{
    slot* sl = find_slot(s);
    if (sl == nullptr)
        return fail_code(SOCENOTSOCK);
    int yes = 1;
    int cork = on ? 1 : 0;
    if (!on && ::setsockopt(sl->fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes) < 0)
        return fail_errno();
    if (::setsockopt(sl->fd, IPPROTO_TCP, TCP_CORK, &cork, sizeof cork) < 0)
        return fail_errno();
    return 0;
}

// A plain socket has no session, and no library gives reasons for its failures.
const char* posix_sock_errtext()
{
    return "";
}

int posix_so_session(int, const char**, const char**)
{
    return 0;
}

}  // namespace posix_stack

using namespace posix_stack;

const tcpip_ops tcpip_posix = {
    .sock_init = posix_sock_init,
    .inet_addr = posix_inet_addr,
    .gethostbyname = posix_gethostbyname,
    .getservbyname = posix_getservbyname,
    .socket = posix_socket,
    .connect = posix_connect,
    .send = posix_send,
    .recv = posix_recv,
    .soclose = posix_soclose,
    .so_cancel = posix_so_cancel,
    .so_uncancel = posix_so_uncancel,
    .sock_errno = posix_sock_errno,
    .so_cork = posix_so_cork,
    .services_lookup = lookup_service,
    .sock_errtext = posix_sock_errtext,
    .so_session = posix_so_session,
};

std::uint16_t bswap(std::uint16_t value)
{
    return static_cast<std::uint16_t>((value << 8) | (value >> 8));
}
