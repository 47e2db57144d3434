/*
 * One thread accepts connections one after another; for each it records the request, plays the
 * scripted reply and closes, so a hanging connection holds up those behind it until the server
 * stops. The constructor binds and listens before it starts the thread, so the port is known and
 * clients can connect as soon as it returns. The recorded results are shared with the test's
 * thread under lock_, while stop_ is polled in short waits so that the destructor can join. The
 * free functions open sockets and build the texts that tests compare with.
 */
#include "support/loopback_server.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

socklen_t socket_address_of(const char* address, int port, sockaddr_storage* out)
{
    *out = sockaddr_storage{};
    auto* in = reinterpret_cast<sockaddr_in*>(out);
    auto* in6 = reinterpret_cast<sockaddr_in6*>(out);
    if (::inet_pton(AF_INET, address, &in->sin_addr) == 1) {
        in->sin_family = AF_INET;
        in->sin_port = htons(static_cast<uint16_t>(port));
        return sizeof *in;
    }
    if (::inet_pton(AF_INET6, address, &in6->sin6_addr) == 1) {
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(static_cast<uint16_t>(port));
        return sizeof *in6;
    }
    return 0;
}

int listen_on(const char* address, int port, int backlog, int* bound)
{
    sockaddr_storage addr;
    socklen_t len = socket_address_of(address, port, &addr);
    if (len == 0)
        return -1;
    int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // IPv6 only, so this socket does not also claim the port for IPv4, and another socket can
    // listen on the same number there.
    if (addr.ss_family == AF_INET6)
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, backlog) != 0) {
        ::close(fd);
        return -1;
    }
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    *bound = ntohs(addr.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                                              : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    // *bound is written on this path alone; for port 0 it is the number the kernel picked, read
    // back with getsockname.
    return fd;
}

int listen_on_loopback(int port, int backlog, int* bound)
{
    return listen_on("127.0.0.1", port, backlog, bound);
}

int connect_to(const char* address, int port)
{
    sockaddr_storage addr;
    socklen_t len = socket_address_of(address, port, &addr);
    if (len == 0)
        return -1;
    int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0)
        return fd;
    if (fd >= 0)
        ::close(fd);
    return -1;
}

LoopbackServer::LoopbackServer(std::vector<scripted_reply> script, int port, const char* address)
    : script_(std::move(script))
{
    listen_fd_ = listen_on(address, port, 16, &port_);
    // Quick acknowledgements off before the accept, so that the first data is
    // acknowledged late too: accepted sockets inherit it.
    int zero = 0;
    // One such reply in the script is enough: the option sits on the listening socket, so it
    // reaches every connection.
    for (const scripted_reply& r : script_)
        if (r.delayed_acks && listen_fd_ >= 0)
            ::setsockopt(listen_fd_, IPPROTO_TCP, TCP_QUICKACK, &zero, sizeof zero);
    if (listen_fd_ >= 0)
        thread_ = std::thread([this] { serve(); });
}

LoopbackServer::~LoopbackServer()
{
    // The thread uses listen_fd_ until it ends, so the order is stop, join, close.
    stop_.store(true);
    if (thread_.joinable())
        thread_.join();
    if (listen_fd_ >= 0)
        ::close(listen_fd_);
}

// Waits up to ms for fd to become readable, or until the server stops.
static bool readable(int fd, int ms, const std::atomic<bool>& stop)
{
    // Waits in slices of 50 ms, so a stop is noticed within one slice. A hang-up or error also
    // counts as readable: the recv that follows then reports it at once.
    for (int waited = 0; waited < ms && !stop.load(); waited += 50) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0)
            return true;
    }
    return false;
}

// Sleeps up to ms, in small steps so that a stop is noticed.
static void pause_ms(int ms, const std::atomic<bool>& stop)
{
    // Rounds up to whole steps: 25 sleeps at 0, 10 and 20, so 30 ms in all.
    for (int waited = 0; waited < ms && !stop.load(); waited += 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void LoopbackServer::serve()
{
    std::size_t index = 0;
    while (!stop_.load()) {
        if (!readable(listen_fd_, 100, stop_))
            continue;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        // With two replies, connections 0, 1, 2 and 3 get entries 0, 1, 1 and 1. The script must
        // hold at least one reply, as there is no last one to repeat otherwise.
        const scripted_reply& reply = script_[index < script_.size() ? index : script_.size() - 1];
        index++;
        answer(fd, reply);
    }
}

void LoopbackServer::answer(int fd, const scripted_reply& reply)
{
    std::string request;
    int reads = 0;
    if (reply.read_request) {
        char buf[4096];
        // The whole text is searched again after each receive, so a blank line split between two
        // receives is still found. The 5000 ms limit the silence before each receive, not the
        // whole head; after a time-out or a close, what has arrived is recorded and the reply is
        // still sent.
        while (request.find("\r\n\r\n") == std::string::npos && readable(fd, 5000, stop_)) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            reads++;
            request.append(buf, static_cast<std::size_t>(n));
        }
    }
    {
        // Recorded before the reply goes out, so a client that has received an answer finds its
        // request here. An unread request adds "" and 0, which keeps the index equal to the
        // connection's number.
        std::lock_guard<std::mutex> hold(lock_);
        requests_.push_back(request);
        head_reads_.push_back(reads);
    }
    if (reply.trickle_ms > 0) {
        for (char c : reply.bytes) {
            // MSG_NOSIGNAL makes a vanished peer an error return; a SIGPIPE would end the whole
            // test process.
            if (stop_.load() || ::send(fd, &c, 1, MSG_NOSIGNAL) != 1)
                break;
            pause_ms(reply.trickle_ms, stop_);
        }
    } else if (!reply.bytes.empty()) {
        (void)::send(fd, reply.bytes.data(), reply.bytes.size(), MSG_NOSIGNAL);
    }
    std::size_t endless_sent = 0;
    while (!reply.endless.empty() && !stop_.load()) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 50) <= 0)
            continue;
        // From where the last send stopped, so the stream stays a clean repetition.
        std::size_t at = endless_sent % reply.endless.size();
        // MSG_DONTWAIT keeps a full send buffer from blocking the thread past a stop; EAGAIN just
        // means another round. With a pattern of 10 bytes and 23 sent, at is 3 and 7 bytes are
        // offered.
        ssize_t n = ::send(fd, reply.endless.data() + at, reply.endless.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN)
            break;
        if (n > 0)
            endless_sent += static_cast<std::size_t>(n);
    }
    {
        // Counted before the ending is played, so a waiting test wakes for a hanging connection
        // too; a close or reset may still be to come at that moment.
        std::lock_guard<std::mutex> hold(lock_);
        endless_sent_.push_back(endless_sent);
        served_++;
    }
    changed_.notify_all();
    if (reply.end == scripted_reply::HANG) {
        while (!stop_.load())
            pause_ms(50, stop_);
    } else if (reply.end == scripted_reply::RESET) {
        // Linger 0: the close sends a reset instead of a FIN.
        linger lg{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    }
    ::close(fd);
}

std::vector<std::size_t> LoopbackServer::endless_sent()
{
    // The copy is made under the lock, so the caller can read it while the thread goes on
    // appending.
    std::lock_guard<std::mutex> hold(lock_);
    return endless_sent_;
}

std::vector<std::string> LoopbackServer::requests()
{
    std::lock_guard<std::mutex> hold(lock_);
    return requests_;
}

std::vector<int> LoopbackServer::head_reads()
{
    std::lock_guard<std::mutex> hold(lock_);
    return head_reads_;
}

bool LoopbackServer::wait_for_connections(std::size_t n, int timeout_ms)
{
    std::unique_lock<std::mutex> hold(lock_);
    // n is a total since the start, not a number of further connections. The predicate is tested
    // before waiting, so connections served earlier count.
    return changed_.wait_for(hold, std::chrono::milliseconds(timeout_ms), [&] { return served_ >= n; });
}

std::string base64_text(const std::string& in)
{
    static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        // The unsigned casts matter for bytes from 0x80 up: a negative char would spread its sign
        // over the upper bits and index outside the digits.
        unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
        out += {digits[v >> 18], digits[(v >> 12) & 63], digits[(v >> 6) & 63], digits[v & 63]};
    }
    // One or two bytes left over are padded to four characters: "M" gives "TQ==" and "Ma" gives
    // "TWE=".
    if (in.size() - i == 1) {
        unsigned v = (unsigned char)in[i] << 16;
        out += {digits[v >> 18], digits[(v >> 12) & 63], '=', '='};
    } else if (in.size() - i == 2) {
        unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
        out += {digits[v >> 18], digits[(v >> 12) & 63], digits[(v >> 6) & 63], '='};
    }
    return out;
}

std::string expected_request(const std::string& target, const std::string& host, const std::string& credentials)
{
    // Header order, case and spacing all count in a whole-text comparison. Credentials "a:b" end
    // the Authorization line with "YTpi"; a port in the Host line must already be part of host.
    return "GET " + target + " HTTP/1.0\r\n" + "Host: " + host + "\r\n" +
           "User-Agent: Norvexa - Device Tavelmore - 12.0\r\n" + "Accept: */*\r\n" +
           "Accept-Language: en-us,en;q=0.5\r\n" + "Accept-Charset: ISO-8859-1,utf-8;q=0.7,*;q=0.7\r\n" +
           "Connection: keep-alive\r\n" + "Authorization: Basic " + base64_text(credentials) + "\r\n" + "\r\n";
}
