// A year of address following in one process, on a test clock that only the
// agent's own waits move on: both families from check services (IPv4 over
// HTTPS, a real TLS connection each five minutes; IPv6 over plain HTTP), the
// addresses changing, the IPv6 address lost for hours, the update service
// down for hours and answering "911", a suspend of a day, the log rotated by
// copytruncate every month. The servers are the test's own threads, which
// keep counts, not records, so that the process's memory at the end is the
// agent's. At the end: memory and descriptors as after the first day, every
// update that was due accepted in time, and every record in the log's pieces.
#include "agent/agent.h"
#include "diag/diag.h"
#include "net/net.h"
#include "platform/platform.h"
#include "support/agent_fixture.h"
#include "support/loopback_server.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cstddef>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <malloc.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' own allocator, which malloc's figures do not see; GCC
// ships no header for it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#define SOAK_SANITIZED 1
#endif

namespace {

constexpr std::uint64_t MINUTE = 60000;
constexpr std::uint64_t HOUR = 60 * MINUTE;
constexpr std::uint64_t DAY = 24 * HOUR;
constexpr std::uint64_t YEAR = 365 * DAY;
constexpr std::uint64_t T0 = 40 * DAY;  // the clock at start: any point of its range

// What happens when, from the start of the run.
constexpr std::uint64_t IPV6_LOST = 100 * DAY, IPV6_BACK = IPV6_LOST + 6 * HOUR;
constexpr std::uint64_t DOWN_FROM = 200 * DAY + 8 * HOUR, DOWN_UNTIL = DOWN_FROM + 6 * HOUR;
constexpr std::uint64_t PAUSE_FROM = 250 * DAY + 12 * HOUR, PAUSE_UNTIL = PAUSE_FROM + 45 * MINUTE;
constexpr std::uint64_t SUSPEND_AT = 300 * DAY + 10 * HOUR, SUSPEND_FOR = DAY + 3 * HOUR;
constexpr std::uint64_t QUIET_FROM = 301 * DAY;  // no change after it: the refresh's turn
constexpr std::uint64_t ROTATE_EVERY = 30 * DAY;
// OpenSSL's own caches of a client context fill over the first few thousand
// contexts (about 130 KB, then no more: the agent makes one per connection):
// the heap is measured again once they are full, and must not move after it.
constexpr std::uint64_t SETTLED = 30 * DAY;
constexpr std::size_t LIBRARY_CACHES_MAX = 256 * 1024;
constexpr std::uint64_t LATE_MAX = 40 * MINUTE;  // a check, the pause and a back-off step

std::atomic<std::uint64_t> test_now{T0};

std::uint64_t since_start()
{
    return test_now.load() - T0;
}

// ---- the world ---------------------------------------------------------------

struct change {
    std::uint64_t at;  // from the start
    std::string address;  // "": none
};
std::vector<change> world[FAMILY_COUNT];

std::string address_at(int family, std::uint64_t t)
{
    const std::vector<change>& w = world[family];
    auto it = std::upper_bound(w.begin(), w.end(), t, [](std::uint64_t at, const change& c) { return at < c.at; });
    return it == w.begin() ? "" : std::prev(it)->address;
}

void make_world()
{
    std::mt19937_64 gen(2027);
    unsigned n4 = 1, n6 = 1;
    for (int f = 0; f < FAMILY_COUNT; f++)
        world[f].clear();
    world[FAMILY_IPV4].push_back({0, "203.0.113.1"});
    world[FAMILY_IPV6].push_back({0, "2001:db8::1"});
    auto v4 = [&] { return "203.0.113." + std::to_string(++n4 % 250 + 1); };
    for (std::uint64_t t = 3 * DAY; t < QUIET_FROM - 2 * DAY; t += 2 * DAY + gen() % (2 * DAY))
        world[FAMILY_IPV4].push_back({t, v4()});
    // The moments that matter, with an IPv4 change inside each.
    for (std::uint64_t t : {IPV6_LOST + HOUR, DOWN_FROM + HOUR, PAUSE_FROM + MINUTE, SUSPEND_AT + 8 * HOUR})
        world[FAMILY_IPV4].push_back({t, v4()});
    for (std::uint64_t t = 20 * DAY; t < QUIET_FROM; t += 45 * DAY)
        world[FAMILY_IPV6].push_back({t, "2001:db8::" + std::to_string(++n6)});
    world[FAMILY_IPV6].push_back({IPV6_LOST, ""});
    world[FAMILY_IPV6].push_back({IPV6_BACK, "2001:db8::" + std::to_string(++n6)});
    for (std::vector<change>& w : world)
        std::stable_sort(w.begin(), w.end(), [](const change& a, const change& b) { return a.at < b.at; });
}

// ---- the servers ---------------------------------------------------------------

// One server thread on 127.0.0.1: each connection's request head is given
// to answer, whose reply is sent before the close; counts only.
class Server {
public:
    Server(SSL_CTX* tls, std::string (*answer)(const std::string& request)) : tls_(tls), answer_(answer)
    {
        listen_fd_ = listen_on_loopback(0, 16, &port_);
        if (listen_fd_ >= 0 && ::pipe(stop_pipe_) == 0)
            thread_ = std::thread([this] { serve(); });
    }
    ~Server()
    {
        if (thread_.joinable()) {
            (void)::write(stop_pipe_[1], "x", 1);
            thread_.join();
        }
        for (int fd : {listen_fd_, stop_pipe_[0], stop_pipe_[1]})
            if (fd >= 0)
                ::close(fd);
    }
    bool listening() const { return thread_.joinable(); }
    int port() const { return port_; }
    std::uint64_t served() const { return served_.load(); }

private:
    void serve()
    {
        for (;;) {
            pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 || fds[1].revents != 0)
                return;
            int fd = ::accept(listen_fd_, nullptr, nullptr);
            if (fd < 0)
                continue;
            timeval limit{10, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            if (tls_ != nullptr)
                serve_tls(fd);
            else
                serve_plain(fd);
            ::close(fd);
            served_.fetch_add(1);
        }
    }
    void serve_plain(int fd)
    {
        std::string request = read_head([fd](char* buf, int n) { return static_cast<int>(::recv(fd, buf, n, 0)); });
        std::string reply = answer_(request);
        if (reply.empty()) {  // down: the connection reset at once
            linger hard{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            return;
        }
        (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_WR);
        char drain[256];
        while (::recv(fd, drain, sizeof drain, 0) > 0) {
        }
    }
    void serve_tls(int fd)
    {
        SSL* ssl = SSL_new(tls_);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
            std::string request = read_head([ssl](char* buf, int n) { return SSL_read(ssl, buf, n); });
            std::string reply = answer_(request);
            SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
            SSL_shutdown(ssl);
        } else {
            handshake_failures_.fetch_add(1);
        }
        SSL_free(ssl);
        ERR_clear_error();
    }
    template <typename Read>
    static std::string read_head(Read read)
    {
        std::string request;
        char buf[2048];
        while (request.find("\r\n\r\n") == std::string::npos && request.size() < 8192) {
            int n = read(buf, sizeof buf);
            if (n <= 0)
                break;
            request.append(buf, static_cast<std::size_t>(n));
        }
        return request;
    }

    SSL_CTX* tls_;
    std::string (*answer_)(const std::string&);
    int listen_fd_ = -1;
    int port_ = 0;
    int stop_pipe_[2] = {-1, -1};
    std::atomic<std::uint64_t> served_{0};

public:
    std::atomic<std::uint64_t> handshake_failures_{0};

private:
    std::thread thread_;
};

// What the check services answered, in order, as far as the agent's log
// would show a change: the changes between two answers that had an address.
struct answered_family {
    std::string last;
    std::uint64_t changes = 0;
};
std::mutex answered_lock;
answered_family answered[FAMILY_COUNT];

std::string check_answer(int family)
{
    std::string address = address_at(family, since_start());
    if (!address.empty()) {
        std::lock_guard<std::mutex> hold(answered_lock);
        answered_family& a = answered[family];
        if (!a.last.empty() && a.last != address)
            a.changes++;
        a.last = address;
    }
    std::string body = address.empty() ? "no address here" : "Current IP Address: " + address;
    return "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string check4(const std::string&)
{
    return check_answer(FAMILY_IPV4);
}

std::string check6(const std::string&)
{
    return check_answer(FAMILY_IPV6);
}

// The update service: what it accepted, reserved ahead so that its records
// cost the heap nothing during the year.
struct accepted_update {
    std::uint64_t at;
    std::string ipv4, ipv6;  // "": not carried
};
std::mutex service_lock;
std::vector<accepted_update> accepted;
std::uint64_t pause_answers = 0, refused = 0, lone_updates = 0;

std::string update(const std::string& request)
{
    std::uint64_t t = since_start();
    std::lock_guard<std::mutex> hold(service_lock);
    if (t >= DOWN_FROM && t < DOWN_UNTIL) {
        refused++;
        return "";
    }
    std::string body = "911";
    if (t < PAUSE_FROM || t >= PAUSE_UNTIL) {
        std::size_t at = request.find("myip=");
        std::string myip = at == std::string::npos ? "" : request.substr(at + 5, request.find('&', at) - at - 5);
        accepted_update u{t, "", ""};
        std::size_t comma = myip.find(',');
        for (const std::string& part : {myip.substr(0, comma), comma == std::string::npos ? "" : myip.substr(comma + 1)})
            if (!part.empty())
                (part.find(':') != std::string::npos ? u.ipv6 : u.ipv4) = part;
        lone_updates += u.ipv4.empty() || u.ipv6.empty() ? 1 : 0;
        accepted.push_back(u);
        body = "good " + myip;
    } else {
        pause_answers++;
    }
    return "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

int update_port = 0;

int services_port(const char*, const char*, serv_entry* out)
{
    out->s_port = htons(static_cast<std::uint16_t>(update_port));
    return 1;
}

// ---- the agent's clock and wait ---------------------------------------------------

std::size_t heap_in_use()
{
#ifdef SOAK_SANITIZED
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

struct soak_figures {
    std::uint64_t waits = 0;
    std::size_t heap_day1 = 0, heap_settled = 0, heap_end = 0;
    int fds_day1 = 0, fds_end = 0;
    int rotations = 0;
    bool suspended = false;
    std::uint64_t resumed_at = 0;  // from the start
};
soak_figures fig;

std::uint64_t soak_clock()
{
    return test_now.load();
}

void rotate_log(int n)
{
    // copytruncate: the file copied aside, then cut to nothing under the
    // agent, whose next record must land at its start (append mode).
    std::string text = read_file("ZEMORAL.LOG");
    write_file("ZEMORAL.LOG." + std::to_string(n), text);
    EXPECT_EQ(::truncate("ZEMORAL.LOG", 0), 0);
}

int soak_wait(int, std::uint64_t until)
{
    fig.waits++;
    std::uint64_t now = test_now.load();
    if (until == WAIT_FOREVER || until <= now) {
        ADD_FAILURE() << "a wait " << (until == WAIT_FOREVER ? "without end" : "that ends at once") << " at "
                      << since_start();
        agent.running.store(0);
        return 0;
    }
    std::uint64_t next = until;
    if (!fig.suspended && until - T0 > SUSPEND_AT) {
        // The machine sleeps through the deadline; the clock counts it.
        fig.suspended = true;
        next = until + SUSPEND_FOR;
        fig.resumed_at = next - T0;
    }
    test_now.store(next);
    std::uint64_t t = since_start();
    if (fig.heap_day1 == 0 && t >= DAY) {
        fig.heap_day1 = heap_in_use();
        fig.fds_day1 = open_fds();
    }
    if (t >= static_cast<std::uint64_t>(fig.rotations + 1) * ROTATE_EVERY)
        rotate_log(++fig.rotations);
    if (fig.heap_settled == 0 && t >= SETTLED)
        fig.heap_settled = heap_in_use();
    if (t >= YEAR) {
        fig.heap_end = heap_in_use();
        fig.fds_end = open_fds();
        agent.running.store(0);
    }
    return 0;
}

void set_text(char* field, std::size_t size, const std::string& value)
{
    std::memset(field, 0, size);
    std::strncpy(field, value.c_str(), size - 1);
}

int count_lines(const std::vector<std::string>& lines, const std::string& prefix)
{
    int n = 0;
    for (const std::string& l : lines)
        n += l.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
}

class YearSoak : public AgentTest {};

}  // namespace

TEST_F(YearSoak, AYearUnattendedLeavesNothingBehindAndMissesNoUpdate)
{
    std::uint64_t handshake_failures = 0;
    make_world();
    accepted.clear();
    accepted.reserve(20000);
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    ASSERT_NE(ctx, nullptr);
    std::string certs = ZEMORAL_TEST_CERTS;
    ASSERT_EQ(SSL_CTX_use_certificate_chain_file(ctx, (certs + "/server.pem").c_str()), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey_file(ctx, (certs + "/server.key").c_str(), SSL_FILETYPE_PEM), 1);
    // The server keeps no sessions, so that what the heap holds is the agent's.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_num_tickets(ctx, 0);
    {
        Server ipv4_check(ctx, check4);
        Server ipv6_check(nullptr, check6);
        Server service(nullptr, update);
        ASSERT_TRUE(ipv4_check.listening() && ipv6_check.listening() && service.listening());
        update_port = service.port();

        tcpip = tcpip_tls;
        tcpip.getservbyname = services_port;
        control.clock_ms = soak_clock;
        control.wait_readable = soak_wait;
        test_now.store(T0);
        fig = soak_figures{};
        set_text(agent.userid, sizeof agent.userid, "joe");
        set_text(agent.password, sizeof agent.password, "pw");
        set_text(agent.hostname, sizeof agent.hostname, "home.example.org");
        set_text(agent.detect4, sizeof agent.detect4,
                 "https://127.0.0.1:" + std::to_string(ipv4_check.port()) + "/");
        set_text(agent.detect6, sizeof agent.detect6, "http://127.0.0.1:" + std::to_string(ipv6_check.port()) + "/");
        read_sources();
        agent.check_minutes = 5;
        agent.refresh_days = 25;
        agent.period_hours = 1;
        open_test_log();
        agent.verbose.store(0);
        agent.running.store(1);
        int monitor = control.beginthread(monitor_thread, nullptr, MONITOR_STACK_REQUEST, nullptr);
        ASSERT_GT(monitor, 0);
        {
            StdoutCapture console;
            update_cycle();
        }
        agent.running.store(0);
        control.post_stop_event();
        EXPECT_EQ(control.DosWaitThread(&monitor, DCWW_WAIT), 0u);
        close_log();

        std::printf("a year: %llu waits, %llu HTTPS checks, %llu plain checks, %zu updates accepted "
                    "(%llu alone), %llu answered 911, %llu refused; heap %zu bytes after a day, %zu after 30 days, "
                    "%zu at the end; "
                    "%d descriptors after a day, %d at the end\n",
                    static_cast<unsigned long long>(fig.waits),
                    static_cast<unsigned long long>(ipv4_check.served()),
                    static_cast<unsigned long long>(ipv6_check.served()), accepted.size(),
                    static_cast<unsigned long long>(lone_updates), static_cast<unsigned long long>(pause_answers),
                    static_cast<unsigned long long>(refused), fig.heap_day1, fig.heap_settled, fig.heap_end, fig.fds_day1,
                    fig.fds_end);
        EXPECT_GE(ipv4_check.served(), 100000u) << "a check every five minutes of a year";
        handshake_failures = ipv4_check.handshake_failures_.load();
    }
    SSL_CTX_free(ctx);

    // Nothing left behind: the first day's memory and descriptors.
    EXPECT_TRUE(fig.suspended);
    EXPECT_EQ(fig.fds_end, fig.fds_day1);
    EXPECT_LE(fig.heap_settled, fig.heap_day1 + LIBRARY_CACHES_MAX) << "the heap grew past the library's caches";
    // Over 300 000 exchanges: a leak of a byte each would show.
    EXPECT_LE(fig.heap_end, fig.heap_settled + 4096) << "the heap grew over the year";

    // Every update that was due went out, in time: each state of the world
    // is accepted (with the IPv6 address left as the service holds it while
    // there is none) within a check, the hold, the pause and a back-off of
    // its coming, or of the end of the outage it came in.
    auto window_end = [](std::uint64_t t) {
        for (auto w : {std::pair{DOWN_FROM, DOWN_UNTIL}, std::pair{PAUSE_FROM, PAUSE_UNTIL},
                       std::pair{SUSPEND_AT, fig.resumed_at}})
            if (t >= w.first && t < w.second)
                return w.second;
        return t;
    };
    std::vector<std::uint64_t> moments;
    for (const std::vector<change>& w : world)
        for (const change& c : w)
            moments.push_back(c.at);
    std::sort(moments.begin(), moments.end());
    std::string held4, held6;  // what the service holds
    std::size_t next = 0;
    for (std::size_t m = 0; m < moments.size(); m++) {
        std::uint64_t from = moments[m];
        std::uint64_t until = m + 1 < moments.size() ? moments[m + 1] : YEAR;
        std::string want4 = address_at(FAMILY_IPV4, from), want6 = address_at(FAMILY_IPV6, from);
        std::uint64_t bound = window_end(from) + LATE_MAX;
        if (until < bound)
            continue;  // a state that did not last: the next one is what counts
        while (next < accepted.size() && accepted[next].at < from) {
            held4 = accepted[next].ipv4.empty() ? held4 : accepted[next].ipv4;
            held6 = accepted[next].ipv6.empty() ? held6 : accepted[next].ipv6;
            next++;
        }
        bool done = held4 == want4 && (want6.empty() || held6 == want6);
        for (std::size_t i = next; !done && i < accepted.size() && accepted[i].at <= bound; i++) {
            std::string h4 = accepted[i].ipv4.empty() ? held4 : accepted[i].ipv4;
            std::string h6 = accepted[i].ipv6.empty() ? held6 : accepted[i].ipv6;
            done = h4 == want4 && (want6.empty() || h6 == want6);
        }
        if (!done) {
            std::string around;
            for (const accepted_update& a : accepted)
                if (a.at + DAY > from && a.at < bound + DAY)
                    around += "  " + std::to_string(a.at) + " " + a.ipv4 + "," + a.ipv6 + "\n";
            ADD_FAILURE() << "the state from " << from << " (" << want4 << ", " << want6 << ") was not accepted by "
                          << bound << "; accepted around it:\n"
                          << around;
        }
    }
    ASSERT_FALSE(accepted.empty());
    EXPECT_EQ(accepted.back().ipv4, address_at(FAMILY_IPV4, YEAR));
    EXPECT_EQ(accepted.back().ipv6, address_at(FAMILY_IPV6, YEAR));
    EXPECT_GT(lone_updates, 0u) << "the IPv4 change while IPv6 was lost went alone";
    EXPECT_GT(pause_answers, 0u);
    EXPECT_GT(refused, 0u);
    // The refresh in the quiet months: never more than 25 days apart, and on time.
    int refreshes = 0;
    for (std::size_t i = 1; i < accepted.size(); i++)
        if (accepted[i].at > QUIET_FROM + DAY && accepted[i - 1].at > QUIET_FROM) {
            EXPECT_GE(accepted[i].at - accepted[i - 1].at, 25 * DAY);
            EXPECT_LE(accepted[i].at - accepted[i - 1].at, 25 * DAY + 10 * MINUTE);
            refreshes++;
        }
    EXPECT_GE(refreshes, 2);

    // The log's pieces hold every record: the changes the check services
    // showed, one line each, and each "911"; nothing lost at a rotation, no
    // hole of NUL bytes where the truncated file was written on.
    std::string all;
    for (int n = 1; n <= fig.rotations; n++)
        all += read_file("ZEMORAL.LOG." + std::to_string(n));
    all += read_file("ZEMORAL.LOG");
    EXPECT_GE(fig.rotations, 12);
    EXPECT_EQ(all.find('\0'), std::string::npos) << "a hole in the log";
    std::vector<std::string> records = strip_timestamps(all);
    EXPECT_EQ(count_lines(records, "IPv4 address is now "), static_cast<int>(answered[FAMILY_IPV4].changes));
    EXPECT_EQ(count_lines(records, "IPv6 address is now "), static_cast<int>(answered[FAMILY_IPV6].changes));
    EXPECT_EQ(count_lines(records, "*** ERROR - Service answered \"911\""), static_cast<int>(pause_answers));
    EXPECT_GE(count_lines(records, "Update held until "), 3) << "the IPv6 loss, the back-off and the pause";
    EXPECT_EQ(count_lines(records, "IPv4 sent alone: "), 1);
    // A handshake that failed on the service's side is a check that failed
    // on the agent's, and said so.
    EXPECT_GE(count_lines(records, "*** ERROR - Address check ended with status 0: \"https://"),
              static_cast<int>(handshake_failures));
    std::printf("the log: %zu records in %d pieces; %llu failed handshakes, %d exchanges past their bound\n",
                records.size(), fig.rotations + 1, static_cast<unsigned long long>(handshake_failures),
                count_lines(records, "*** ERROR - Exchange with "));
    for (const std::string& line : split_lines(all))
        ASSERT_TRUE(line.size() > 25 && line[24] == ' ') << "a record cut or merged: " << line;
}
