// The kernel's routing socket (rtnetlink): the questions detection asks it,
// and the notices it sends when an address or a route changes.
#include "platform.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// detect/ reads the messages by the numbers in platform.h: they must be the kernel's.
static_assert(AF_INET_ == AF_INET && AF_INET6_ == AF_INET6);
static_assert(NL_HEADER_SIZE == sizeof(nlmsghdr) && NL_ALIGN == NLMSG_ALIGNTO && NL_ATTR_HEADER_SIZE == sizeof(rtattr));
static_assert(NL_NOOP == NLMSG_NOOP && NL_ERROR == NLMSG_ERROR && NL_DONE == NLMSG_DONE && NL_OVERRUN == NLMSG_OVERRUN);
static_assert(NL_NEWADDR == RTM_NEWADDR && NL_DELADDR == RTM_DELADDR && NL_NEWROUTE == RTM_NEWROUTE &&
              NL_DELROUTE == RTM_DELROUTE);
static_assert(NL_IFADDR_SIZE == sizeof(ifaddrmsg) && NL_RTMSG_SIZE == sizeof(rtmsg) &&
              NL_CACHEINFO_SIZE == sizeof(ifa_cacheinfo));
static_assert(NL_IFA_ADDRESS == IFA_ADDRESS && NL_IFA_LOCAL == IFA_LOCAL && NL_IFA_CACHEINFO == IFA_CACHEINFO &&
              NL_IFA_FLAGS == IFA_FLAGS);
static_assert(NL_F_TEMPORARY == IFA_F_TEMPORARY && NL_F_OPTIMISTIC == IFA_F_OPTIMISTIC &&
              NL_F_DADFAILED == IFA_F_DADFAILED && NL_F_DEPRECATED == IFA_F_DEPRECATED &&
              NL_F_TENTATIVE == IFA_F_TENTATIVE);
static_assert(NL_RTA_DST == RTA_DST && NL_RTA_OIF == RTA_OIF && NL_RTA_GATEWAY == RTA_GATEWAY && NL_RTA_PREFSRC == RTA_PREFSRC &&
              NL_RTA_TABLE == RTA_TABLE && NL_TABLE_LOCAL == RT_TABLE_LOCAL && NL_RTN_UNICAST == RTN_UNICAST);
// These two are plain errno values rather than routing constants: nl_receive reports them through
// fail, and nl_error hands them out unchanged.
static_assert(NL_NOTICES_DROPPED == ENOBUFS && NL_DATAGRAM_TRUNCATED == EMSGSIZE);

namespace {

// One per thread, so a failure on another thread cannot overwrite the code before the caller reads
// it. A call that succeeds leaves the old value, so it means something only right after a -1.
thread_local int last_errno = 0;
// Shared by all sockets and threads; the atomic increment keeps two simultaneous requests from
// taking the same number.
std::atomic<std::uint32_t> next_seq{1};

int fail(int err)
{
    last_errno = err;
    return -1;
}

// Version 4 gives 2 and 6 gives 10; family_of_version takes any value but 4 as IPv6.
int family_of(int version)
{
    return af_of_family(family_of_version(version));
}

int nl_open(int changes)
{
    int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0)
        return fail(errno);
    // nl_pid stays 0, which lets the kernel choose the socket's port number, so several of these
    // sockets can be open in one process.
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    if (changes)
        local.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        // Saved first, because close may change errno.
        int err = errno;
        ::close(fd);
        return fail(err);
    }
    return fd;
}

int send_to_kernel(int h, const void* request, std::size_t size)
{
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    for (;;) {
        ssize_t r = ::sendto(h, request, size, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
        if (r == static_cast<ssize_t>(size))
            return 0;
        if (r < 0 && errno == EINTR)
            continue;
        // A short count sets no errno, so EMSGSIZE stands in for it.
        return fail(r < 0 ? errno : EMSGSIZE);
    }
}

int nl_ask_route(int h, int version, const unsigned char* to)
{
    // The parts take 16, 12, 4 and 16 bytes with no padding between them, so the address lies
    // directly behind its attribute header, where the kernel looks for it.
    struct {
        nlmsghdr header;
        rtmsg route;
        rtattr dst;
        unsigned char address[16];
    } request{};
    int bytes = version_bytes(version);
    std::uint32_t seq = next_seq++;
    // IPv4: 28 + 8 = 36 bytes; IPv6: 28 + 20 = 48, the whole struct. Only this length is sent, so
    // the unused end of address stays behind.
    request.header.nlmsg_len = static_cast<std::uint32_t>(NLMSG_LENGTH(sizeof(rtmsg)) + RTA_LENGTH(bytes));
    request.header.nlmsg_type = RTM_GETROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.header.nlmsg_seq = seq;
    request.route.rtm_family = static_cast<unsigned char>(family_of(version));
    request.route.rtm_dst_len = static_cast<unsigned char>(bytes * 8);
    request.dst.rta_len = static_cast<unsigned short>(RTA_LENGTH(bytes));
    request.dst.rta_type = RTA_DST;
    std::memcpy(request.address, to, static_cast<std::size_t>(bytes));
    if (send_to_kernel(h, &request, request.header.nlmsg_len) < 0)
        return -1;
    // The top bit is cleared so that no number can be taken for the -1 of a failure; the header
    // carries all 32 bits, so the two agree in the low 31 only.
    return static_cast<int>(seq & 0x7FFFFFFF);
}

int nl_ask_addresses(int h, int version)
{
    struct {
        nlmsghdr header;
        ifaddrmsg address;
    } request{};
    std::uint32_t seq = next_seq++;
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(ifaddrmsg));
    request.header.nlmsg_type = RTM_GETADDR;
    // The dump flag asks for the whole table instead of one entry; the answer may span several
    // datagrams, so the caller goes on receiving until NL_DONE.
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = seq;
    request.address.ifa_family = static_cast<unsigned char>(family_of(version));
    if (send_to_kernel(h, &request, request.header.nlmsg_len) < 0)
        return -1;
    return static_cast<int>(seq & 0x7FFFFFFF);
}

std::int64_t now_ms()
{
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// One datagram from the kernel; a datagram from any other sender (a local
// process may send to our port) is read and dropped.
int nl_receive(int h, unsigned char* buf, int size, int wait_ms)
{
    // Fixed once, so that neither a signal nor a dropped datagram starts the wait anew; a negative
    // wait_ms counts as 0.
    std::int64_t until = now_ms() + (wait_ms > 0 ? wait_ms : 0);
    for (;;) {
        sockaddr_nl from{};
        iovec io{buf, static_cast<std::size_t>(size > 0 ? size : 0)};
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &io;
        msg.msg_iovlen = 1;
        // MSG_TRUNC makes the result the datagram's real length even when buf is shorter, which is
        // how the size check below notices a cut one.
        ssize_t r = ::recvmsg(h, &msg, MSG_DONTWAIT | MSG_TRUNC);
        if (r >= 0) {
            // Port number 0 is the kernel's own.
            if (msg.msg_namelen != sizeof from || from.nl_family != AF_NETLINK || from.nl_pid != 0)
                continue;
            if (r > size || (msg.msg_flags & MSG_TRUNC) != 0)
                return fail(EMSGSIZE);  // the rest of the datagram is gone
            return static_cast<int>(r);
        }
        if (errno == EINTR)
            continue;
        // Only an empty queue leads on to the wait; other errors, ENOBUFS for lost notices among
        // them, go to the caller.
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return fail(errno);
        std::int64_t left = until - now_ms();
        if (left <= 0)
            return 0;
        // Whether poll saw data, ran out of time or was interrupted, the loop tries recvmsg again
        // and works out afresh what is left: of 500 ms, 300 after 200 have passed.
        pollfd p{h, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR)
            return fail(errno);
    }
}

int nl_close(int h)
{
    return ::close(h) == 0 ? 0 : fail(errno);
}

int nl_descriptor(int h)
{
    return h;
}

int nl_error()
{
    return last_errno;
}

int nl_interface_name(int index, char* out, int size)
{
    char name[IF_NAMESIZE] = {};
    if (size < 1 || index <= 0 || ::if_indextoname(static_cast<unsigned>(index), name) == nullptr)
        return 0;
    std::size_t len = ::strnlen(name, sizeof name);
    // The terminator needs a byte too: "eth0" fits a size of 5 but not 4. A name that does not fit
    // is refused whole, with out untouched.
    if (len >= static_cast<std::size_t>(size))
        return 0;
    std::memcpy(out, name, len);
    out[len] = '\0';
    return 1;
}

}  // namespace

const netlink_ops netlink_linux = {
    .open = nl_open,
    .ask_route = nl_ask_route,
    .ask_addresses = nl_ask_addresses,
    .receive = nl_receive,
    .close = nl_close,
    .descriptor = nl_descriptor,
    .error = nl_error,
    .interface_name = nl_interface_name,
};

// A writable copy: replacing an entry here leaves netlink_linux intact, so the real function can
// be put back from it.
netlink_ops netlink = netlink_linux;
