// Datagrams to and from the LAN's gateway: the queries of its public address
// and the announcements it multicasts when that changes.
#include "platform.h"
#include "poll_until.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

thread_local int last_errno = 0;

int fail(int err)
{
    last_errno = err;
    return -1;
}

// The socket address of version's address and port; its length.
socklen_t fill(int version, const unsigned char* address, int port, int scope, sockaddr_storage* out)
{
    std::memset(out, 0, sizeof *out);
    if (version == 6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(out);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(static_cast<std::uint16_t>(port));
        std::memcpy(&a->sin6_addr, address, 16);
        a->sin6_scope_id = static_cast<std::uint32_t>(scope);
        return sizeof *a;
    }
    auto* a = reinterpret_cast<sockaddr_in*>(out);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<std::uint16_t>(port));
    std::memcpy(&a->sin_addr, address, 4);
    return sizeof *a;
}

int new_socket(int version)
{
    int fd = ::socket(af_of_family(family_of_version(version)), SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    return fd < 0 ? fail(errno) : fd;
}

int give_up(int fd)
{
    int err = errno;
    ::close(fd);
    return fail(err);
}

int udp_open_to(int version, const unsigned char* address, int port, int scope)
{
    int fd = new_socket(version);
    if (fd < 0)
        return -1;
    sockaddr_storage to;
    socklen_t len = fill(version, address, port, scope, &to);
    // Connected: the kernel keeps other senders' datagrams away, and an
    // unreachable port comes back as a receive's failure at once.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), len) != 0)
        return give_up(fd);
    return fd;
}

int udp_open_group(int version, const unsigned char* group, int port)
{
    int fd = new_socket(version);
    if (fd < 0)
        return -1;
    int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        return give_up(fd);
    if (version == 6) {
        if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0 ||
            ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on) != 0)
            return give_up(fd);
        ipv6_mreq join{};
        std::memcpy(&join.ipv6mr_multiaddr, group, 16);
        if (::setsockopt(fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &join, sizeof join) != 0 && errno != EADDRINUSE)
            return give_up(fd);
    }
    // IPv4: bound to the group itself, so datagrams sent to this host alone
    // stay out. A link-local IPv6 group binds only with one interface: bound
    // to any address, and receive drops what was not sent to a group.
    static const unsigned char any6[16] = {};
    sockaddr_storage at;
    socklen_t len = fill(version, version == 6 ? any6 : group, port, 0, &at);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&at), len) != 0)
        return give_up(fd);
    return fd;
}

int udp_local(int h, unsigned char* address, int* port)
{
    sockaddr_storage at{};
    socklen_t len = sizeof at;
    if (::getsockname(h, reinterpret_cast<sockaddr*>(&at), &len) != 0)
        return fail(errno);
    if (at.ss_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&at);
        std::memcpy(address, &a->sin6_addr, 16);
        *port = ntohs(a->sin6_port);
    } else {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&at);
        std::memcpy(address, &a->sin_addr, 4);
        *port = ntohs(a->sin_port);
    }
    return 0;
}

int udp_send(int h, const void* data, int n)
{
    for (;;) {
        ssize_t r = ::send(h, data, static_cast<std::size_t>(n), MSG_NOSIGNAL);
        if (r == n)
            return n;
        if (r < 0 && errno == EINTR)
            continue;
        return fail(r < 0 ? errno : EMSGSIZE);
    }
}

// An IPv6 datagram's packet information: the interface it came in on and
// its destination; false where there is none.
bool packet_info(msghdr* msg, in6_pktinfo* out)
{
    for (cmsghdr* c = CMSG_FIRSTHDR(msg); c != nullptr; c = CMSG_NXTHDR(msg, c))
        if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO &&
            c->cmsg_len >= CMSG_LEN(sizeof(in6_pktinfo))) {
            std::memcpy(out, CMSG_DATA(c), sizeof *out);
            return true;
        }
    return false;
}

// Datagrams dropped in one call before it gives the caller its turn: a LAN
// host's flood of empty or unicast ones must not hold the main thread here.
constexpr int DROPPED_IN_A_ROW_MOST = 64;

int udp_receive(int h, unsigned char* buf, int size, udp_peer* from)
{
    for (int dropped = 0; dropped < DROPPED_IN_A_ROW_MOST;) {
        sockaddr_storage peer{};
        iovec io{buf, static_cast<std::size_t>(size > 0 ? size : 0)};
        alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(in6_pktinfo))];
        msghdr msg{};
        msg.msg_name = &peer;
        msg.msg_namelen = sizeof peer;
        msg.msg_iov = &io;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        ssize_t r = ::recvmsg(h, &msg, MSG_DONTWAIT | MSG_TRUNC);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : fail(errno);
        }
        if (r == 0) {
            dropped++;
            continue;
        }
        *from = udp_peer{};
        if (peer.ss_family == AF_INET6) {
            const auto* a = reinterpret_cast<const sockaddr_in6*>(&peer);
            in6_pktinfo info{};
            bool known = packet_info(&msg, &info);
            // Only a group's listener asks for the information; bound to any
            // address, it takes only what was sent to a group.
            if (known && info.ipi6_addr.s6_addr[0] != 0xff) {
                dropped++;
                continue;
            }
            from->version = 6;
            std::memcpy(from->address, &a->sin6_addr, 16);
            from->port = ntohs(a->sin6_port);
            from->scope = a->sin6_scope_id != 0 ? static_cast<int>(a->sin6_scope_id)
                                                : known ? static_cast<int>(info.ipi6_ifindex) : 0;
        } else if (peer.ss_family == AF_INET) {
            const auto* a = reinterpret_cast<const sockaddr_in*>(&peer);
            from->version = 4;
            std::memcpy(from->address, &a->sin_addr, 4);
            from->port = ntohs(a->sin_port);
        }
        return r > INT32_MAX ? INT32_MAX : static_cast<int>(r);
    }
    return 0;
}

int udp_wait(const int* descriptors, int count, std::uint64_t until_ms)
{
    if (count < 0 || count > POLL_UNTIL_MOST)
        return fail(EINVAL);
    pollfd p[POLL_UNTIL_MOST];
    for (int i = 0; i < count; i++)
        p[i] = pollfd{descriptors[i], POLLIN, 0};
    // On the clock that counts suspend, as every wait of the schedule.
    int n = poll_until(p, count, until_ms);
    if (n < 0)
        return fail(errno);
    int bits = 0;
    for (int i = 0; i < count && n > 0; i++)
        if (p[i].revents != 0)
            bits |= 1 << i;
    return bits;
}

int udp_close(int h)
{
    return ::close(h) == 0 ? 0 : fail(errno);
}

int udp_error()
{
    return last_errno;
}

int udp_random(unsigned char* out, int n)
{
    int got = 0;
    while (got < n) {
        ssize_t r = ::getrandom(out + got, static_cast<std::size_t>(n - got), 0);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            fail(r < 0 ? errno : EIO);
            return 0;
        }
        got += static_cast<int>(r);
    }
    return 1;
}

}  // namespace

const udp_ops udp_linux = {
    .open_to = udp_open_to,
    .open_group = udp_open_group,
    .local = udp_local,
    .send = udp_send,
    .receive = udp_receive,
    .wait = udp_wait,
    .close = udp_close,
    .error = udp_error,
    .random = udp_random,
};

udp_ops udp = udp_linux;
