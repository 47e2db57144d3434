// The TCP/IP stack over POSIX sockets, IPv4 and IPv6, with a cancel that no
// timing can lose: every socket is non-blocking and each wait polls it
// together with a wake-up descriptor that so_cancel makes readable for the
// rest of its life. A connect races the addresses of a name behind the one
// handle, so that the cancel ends all of them at once.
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
#include <time.h>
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
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (::getaddrinfo(name, nullptr, &hints, &list) != 0 || list == nullptr)
        return 0;
    out->h_count = 0;
    for (const addrinfo* ai = list; ai != nullptr && out->h_count < HOST_ADDRESS_COUNT; ai = ai->ai_next) {
        host_address& a = out->h_addr_list[out->h_count];
        std::memset(&a, 0, sizeof a);
        if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
            a.family = AF_INET_;
            std::memcpy(a.bytes, &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr, 4);
        } else if (ai->ai_family == AF_INET6 && ai->ai_addrlen >= sizeof(sockaddr_in6)) {
            a.family = AF_INET6_;
            std::memcpy(a.bytes, &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr, 16);
        } else {
            continue;
        }
        out->h_count++;
    }
    ::freeaddrinfo(list);
    return out->h_count > 0 ? 1 : 0;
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

// The kernel's family for one of ours; -1 for none.
int kernel_family(int family)
{
    if (family == AF_INET_)
        return AF_INET;
    if (family == AF_INET6_)
        return AF_INET6;
    return -1;
}

int posix_socket(int domain, int type, int protocol)
{
    int family = kernel_family(domain);
    if (family < 0)
        return fail_code(SOCEAFNOSUPPORT);
    if (type != SOCK_STREAM_)
        return fail_code(sock_code_from_errno(ESOCKTNOSUPPORT));
    int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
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

}  // namespace posix_stack

namespace {

using namespace posix_stack;

std::int64_t now_ms()
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The kernel's form of a record: its length, or 0 for a family it is not.
socklen_t kernel_address(const socket_address& rec, sockaddr_storage* out)
{
    std::memset(out, 0, sizeof *out);
    if (rec.in.family == AF_INET_) {
        auto* in = reinterpret_cast<sockaddr_in*>(out);
        in->sin_family = AF_INET;
        in->sin_port = rec.in.port;
        in->sin_addr.s_addr = rec.in.addr;
        return sizeof *in;
    }
    if (rec.in.family == AF_INET6_) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(out);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = rec.in6.port;
        in6->sin6_flowinfo = rec.in6.flowinfo;
        std::memcpy(&in6->sin6_addr, rec.in6.addr, 16);
        in6->sin6_scope_id = rec.in6.scope_id;
        return sizeof *in6;
    }
    return 0;
}

// The addresses of one connect and where each of them stands. Every attempt
// has a socket of its own; the one that connects takes the handle's number.
struct race {
    const socket_address* list;
    connect_attempt* attempts;
    int count;
    std::int64_t t0;
    int fd[HOST_ADDRESS_COUNT];  // the attempt's socket while it waits, else -1
    int started = 0;             // attempts begun, in list order
    int waiting = 0;             // of them still under way
    int last_code = 0;           // of the latest failure
};

int elapsed(const race& r)
{
    std::int64_t ms = now_ms() - r.t0;
    return ms > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(ms);
}

void settle(race& r, int i, int outcome, int code)
{
    if (r.fd[i] >= 0) {
        ::close(r.fd[i]);
        r.fd[i] = -1;
        r.waiting--;
    }
    r.attempts[i].outcome = outcome;
    r.attempts[i].code = code;
    r.attempts[i].ended_ms = elapsed(r);
    if (outcome == ATTEMPT_FAILED)
        r.last_code = code;
}

// Every attempt still under way ends with outcome (and code).
void settle_waiting(race& r, int outcome, int code)
{
    for (int i = 0; i < r.started; i++)
        if (r.fd[i] >= 0)
            settle(r, i, outcome, code);
}

// The next address's attempt is due when the one before it has failed, or
// has had its time alone.
bool next_due(const race& r)
{
    if (r.started >= r.count)
        return false;
    if (r.started == 0)
        return true;
    const int prev = r.started - 1;
    return r.fd[prev] < 0 || elapsed(r) - r.attempts[prev].started_ms >= CONNECT_ATTEMPT_DELAY_MS;
}

// Starts the next address's connect: true when it connected at once.
bool start_next(race& r)
{
    const int i = r.started++;
    connect_attempt& a = r.attempts[i];
    a.started_ms = elapsed(r);
    sockaddr_storage to;
    socklen_t len = kernel_address(r.list[i], &to);
    if (len == 0) {
        settle(r, i, ATTEMPT_FAILED, SOCEAFNOSUPPORT);
        return false;
    }
    int fd = ::socket(to.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        settle(r, i, ATTEMPT_FAILED, sock_code_from_errno(errno));
        return false;
    }
    r.fd[i] = fd;
    r.waiting++;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), len) == 0)
        return true;
    // A signal cannot stop a non-blocking connect: it goes on in the kernel.
    if (errno != EINPROGRESS && errno != EINTR)
        settle(r, i, ATTEMPT_FAILED, sock_code_from_errno(errno));
    return false;
}

// Waits for the attempts under way until the next one is due: the index of
// one that connected, -1 to go on, or -2 with the code set once the wait
// itself failed or the socket was cancelled.
int wait_attempts(race& r, slot* sl)
{
    pollfd p[HOST_ADDRESS_COUNT + 1];
    int index[HOST_ADDRESS_COUNT];
    int n = 0;
    for (int i = 0; i < r.started; i++) {
        if (r.fd[i] >= 0) {
            p[n] = pollfd{r.fd[i], POLLOUT, 0};
            index[n++] = i;
        }
    }
    p[n] = pollfd{sl->wake, POLLIN, 0};
    int timeout = -1;
    if (r.started < r.count) {
        int due = r.attempts[r.started - 1].started_ms + CONNECT_ATTEMPT_DELAY_MS - elapsed(r);
        timeout = due > 0 ? due : 0;
    }
    if (::poll(p, static_cast<nfds_t>(n + 1), timeout) < 0) {
        if (errno == EINTR)
            return -1;
        int code = sock_code_from_errno(errno);
        settle_waiting(r, ATTEMPT_FAILED, code);
        fail_code(code);
        return -2;
    }
    if (p[n].revents != 0 || sl->cancelled.load()) {
        settle_waiting(r, ATTEMPT_FAILED, SOCEINTR);
        fail_code(SOCEINTR);
        return -2;
    }
    for (int k = 0; k < n; k++) {
        if (p[k].revents == 0)
            continue;
        int err = 0;
        socklen_t err_len = sizeof err;
        if (::getsockopt(p[k].fd, SOL_SOCKET, SO_ERROR, &err, &err_len) < 0)
            err = errno;
        if (err == 0)
            return index[k];
        settle(r, index[k], ATTEMPT_FAILED, sock_code_from_errno(err));
    }
    return -1;
}

// The winner's connection moves onto the handle's own descriptor number;
// every other attempt still under way is dropped.
int take_winner(race& r, slot* sl, int won)
{
    for (int i = 0; i < r.started; i++)
        if (i != won && r.fd[i] >= 0)
            settle(r, i, ATTEMPT_DROPPED, 0);
    int fd = r.fd[won];
    if (::dup3(fd, sl->fd, O_CLOEXEC) < 0) {
        settle(r, won, ATTEMPT_FAILED, sock_code_from_errno(errno));
        return fail_code(r.last_code);
    }
    ::close(fd);
    r.fd[won] = -1;
    r.waiting--;
    r.attempts[won].outcome = ATTEMPT_CONNECTED;
    r.attempts[won].ended_ms = elapsed(r);
    return 0;
}

}  // namespace

namespace posix_stack {

int posix_connect(int s, const socket_address* list, int count, connect_attempt* attempts)
{
    slot* sl = find_slot(s);
    if (sl == nullptr)
        return fail_code(SOCENOTSOCK);
    if (list == nullptr || attempts == nullptr)
        return fail_code(SOCEFAULT);
    if (count < 1 || count > HOST_ADDRESS_COUNT)
        return fail_code(sock_code_from_errno(EINVAL));
    for (int i = 0; i < count; i++)
        attempts[i] = connect_attempt{ATTEMPT_UNTRIED, 0, 0, 0};
    race r{list, attempts, count, now_ms(), {}};
    for (int& fd : r.fd)
        fd = -1;
    // Shutting a socket down does not end a pending connect on Linux; the
    // wake-up descriptor does.
    for (;;) {
        if (sl->cancelled.load()) {
            settle_waiting(r, ATTEMPT_FAILED, SOCEINTR);
            return fail_code(SOCEINTR);
        }
        if (next_due(r)) {
            if (start_next(r))
                return take_winner(r, sl, r.started - 1);
            continue;
        }
        if (r.waiting == 0)
            return fail_code(r.last_code);
        int won = wait_attempts(r, sl);
        if (won == -2)
            return -1;
        if (won >= 0)
            return take_winner(r, sl, won);
    }
}

ssize_t io_once(int fd, bool sending, void* data, int n, int flags)
{
    size_t len = static_cast<size_t>(n < 0 ? 0 : n);
    for (;;) {
        // MSG_NOSIGNAL: a reset peer gives an error code, never SIGPIPE.
        ssize_t r = sending ? ::send(fd, data, len, flags | MSG_NOSIGNAL | MSG_DONTWAIT)
                            : ::recv(fd, data, len, flags | MSG_DONTWAIT);
        if (r >= 0 || errno != EINTR)
            return r;
    }
}

bool would_block()
{
    return errno == EAGAIN || errno == EWOULDBLOCK;
}

// A send or a receive: until the socket takes or gives bytes, or fails, or
// the call is cancelled.
static int transfer(int s, bool sending, void* data, int n, int flags)
{
    slot* sl = find_slot(s);
    if (sl == nullptr)
        return fail_code(SOCENOTSOCK);
    for (;;) {
        if (sl->cancelled.load())
            return fail_code(SOCEINTR);
        ssize_t r = io_once(sl->fd, sending, data, n, flags);
        if (r >= 0)
            return static_cast<int>(r);
        if (!would_block())
            return fail_errno();
        if (wait_ready(sl, sending ? POLLOUT : POLLIN) < 0)
            return -1;
    }
}

int posix_send(int s, const void* data, int n, int flags)
{
    return transfer(s, true, const_cast<void*>(data), n, flags);
}

int posix_recv(int s, void* buf, int n, int flags)
{
    return transfer(s, false, buf, n, flags);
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

// This stack carries no TLS: a connection that asks for it is refused before
// any byte leaves.
int posix_so_secure(int s, const char*)
{
    if (find_slot(s) == nullptr)
        return fail_code(SOCENOTSOCK);
    return fail_code(SOCEOPNOTSUPP);
}

}  // namespace posix_stack

using namespace posix_stack;

const tcpip_ops tcpip_posix = {
    .sock_init = posix_sock_init,
    .inet_addr = posix_inet_addr,
    .gethostbyname = posix_gethostbyname,
    .getservbyname = lookup_service,
    .socket = posix_socket,
    .connect = posix_connect,
    .send = posix_send,
    .recv = posix_recv,
    .soclose = posix_soclose,
    .so_cancel = posix_so_cancel,
    .so_uncancel = posix_so_uncancel,
    .sock_errno = posix_sock_errno,
    .so_cork = posix_so_cork,
    .so_secure = posix_so_secure,
    .sock_errtext = posix_sock_errtext,
    .so_session = posix_so_session,
};

std::uint16_t so_htons(std::uint16_t port)
{
    return htons(port);
}

std::uint16_t so_ntohs(std::uint16_t port)
{
    return ntohs(port);
}

static_assert(ADDRESS_TEXT_SIZE == INET6_ADDRSTRLEN);
