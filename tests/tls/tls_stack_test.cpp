// The TLS stack in process, through connect_socket, soputs and sogetc: a
// verified session and its log line, handshakes that the peer spoils, a
// receive cancelled inside a record, the watchdog over a silent handshake,
// the watchdog striking just as a wait begins, a close without
// close-notify, and no SIGPIPE from a reset peer.
#include "state/state.h"
#include "net/net.h"
#include "platform/platform.h"
#include "support/agent_fixture.h"
#include "support/fake_stack.h"
#include "support/loopback_server.h"
#include "support/monitor_run.h"
#include "tls_peer.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <dlfcn.h>
#include <memory>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

// The library's BIO method calls, counted on their way to the library: the
// stack's calls resolve to these first, as the test program defines them.
namespace {
std::atomic<int> new_index_calls{0};
std::atomic<int> socket_methods_made{0};

template <class F>
F next_definition(const char* name)
{
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}
}  // namespace

extern "C" int BIO_get_new_index(void)
{
    static auto real = next_definition<int (*)(void)>("BIO_get_new_index");
    new_index_calls.fetch_add(1);
    return real();
}

extern "C" BIO_METHOD* BIO_meth_new(int type, const char* name)
{
    static auto real = next_definition<BIO_METHOD* (*)(int, const char*)>("BIO_meth_new");
    if (name != nullptr && std::strcmp(name, "zemoral socket") == 0)
        socket_methods_made.fetch_add(1);
    return real(type, name);
}

// The stack's waits, on their way to the library: a test has the watchdog's
// last second run on another thread just before a chosen wait of the main
// thread blocks, after the stack has looked at the cancel and before it
// polls. Each wait of the main thread is bounded meanwhile, so that a
// wake-up that the cancel failed to give shows as a wait that ran out, not
// as a test that hangs.
namespace {
enum class wait_kind { none, socket, attempt };  // the socket's own wait, a connect attempt's
std::atomic<wait_kind> strike_at{wait_kind::none};
std::atomic<bool> waits_watched{false};
std::atomic<std::thread::id> watched_thread;  // set before waits_watched
std::atomic<int> waits_run_out{0};
constexpr int WAIT_BOUND_MS = 5000;

// A wait of the stack: without a timeout, on the socket or, first, on a
// connect attempt's own socket (whatever else it polls beside).
wait_kind kind_of(const pollfd* fds, nfds_t n, int timeout)
{
    if (n < 1 || timeout != -1)
        return wait_kind::none;
    if (fds[0].fd == agent.sock.load())
        return wait_kind::socket;
    return fds[0].events == POLLOUT ? wait_kind::attempt : wait_kind::none;
}

// The 30th second of the armed call ends on the Monitor Thread's side.
void watchdog_strikes()
{
    agent.countdown.store(1);
    std::thread([] { monitor_tick(); }).join();
}
}  // namespace

extern "C" int poll(pollfd* fds, nfds_t n, int timeout)
{
    static auto real = next_definition<int (*)(pollfd*, nfds_t, int)>("poll");
    if (!waits_watched.load() || std::this_thread::get_id() != watched_thread.load())
        return real(fds, n, timeout);
    wait_kind kind = kind_of(fds, n, timeout);
    if (kind == wait_kind::none)
        return real(fds, n, timeout);
    // Only a wait that would block: one the socket ends by itself is no test.
    pollfd alone = {fds[0].fd, fds[0].events, 0};
    wait_kind want = kind;
    if (strike_at.load() == kind && real(&alone, 1, 0) == 0 &&
        strike_at.compare_exchange_strong(want, wait_kind::none))
        watchdog_strikes();
    int r = real(fds, n, WAIT_BOUND_MS);
    if (r == 0) {
        // The wake-up was lost: the socket's end ends the call all the same.
        waits_run_out.fetch_add(1);
        ::shutdown(fds[0].fd, SHUT_RDWR);
    }
    return r;
}

namespace {

using clock_type = std::chrono::steady_clock;
using lines = std::vector<std::string>;

std::string certs(const std::string& name)
{
    return std::string(ZEMORAL_TEST_CERTS) + "/" + name;
}

tls_script verified(std::string reply = "")
{
    tls_script s;
    s.cert = certs("server.pem");
    s.key = certs("server.key");
    s.reply = std::move(reply);
    return s;
}

// A peer that takes the connection and never answers the hello.
tls_script silent()
{
    tls_script s = verified();
    s.act = tls_script::SILENT;
    return s;
}

// A peer that sends half of the reply's record and stops.
tls_script inside_a_record()
{
    tls_script s = verified("HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'x'));
    s.act = tls_script::PARTIAL_RECORD;
    return s;
}

// The failure of a connect that a cancel ended.
std::string connect_cancelled(int port)
{
    return "*** ERROR 10004 in connect_socket() connecting to \"127.0.0.1\" using port " + std::to_string(port) +
           ".";
}

// The failure of a receive that a cancel ended.
std::string receive_cancelled(int s)
{
    return "*** ERROR 10004 in sogetc() reading socket " + std::to_string(s) + ".";
}

const char ok_reply[] = "HTTP/1.0 200 OK\r\nContent-Length: 4\r\n\r\ngood";

std::string handshake_failure(const std::string& reason)
{
    return "*** ERROR in connect_socket() - TLS handshake with \"127.0.0.1\" failed: " + reason + ".";
}

// The in-process agent with the TLS stack in place of the plain one.
class TlsStack : public LoopbackAgentTest {
protected:
    void SetUp() override
    {
        LoopbackAgentTest::SetUp();
        tcpip = tcpip_tls;
    }

    // connect_socket's result, the records from "Socket number" on
    // without the countdown, and the socket's handle.
    int connect_to(int port) { return connect_socket("127.0.0.1", port, 1); }
    lines log_from(const std::string& from)
    {
        lines out;
        for (const std::string& r : records_from(log_text(), from))
            if (r.find(" seconds remaining for socket ") == std::string::npos)
                out.push_back(r);
        return out;
    }
    // The watchdog's time-out record, then the failure of the call it ended.
    void expect_timed_out(const std::string& failure)
    {
        lines got = log_from("*** ERROR - Timed out operation on socket ");
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[1], failure);
    }
};

// The main thread's waits watched for the length of a test, the watchdog to
// strike just before the first of the given kind.
class WatchedWaits {
public:
    explicit WatchedWaits(wait_kind strike)
    {
        waits_run_out.store(0);
        watched_thread.store(std::this_thread::get_id());
        strike_at.store(strike);
        waits_watched.store(true);
    }
    ~WatchedWaits()
    {
        waits_watched.store(false);
        strike_at.store(wait_kind::none);
    }
    bool struck() const { return strike_at.load() == wait_kind::none; }
};

}  // namespace

TEST_F(TlsStack, VerifiedSessionCarriesTheBytesAndNamesItsVersionAndCipher)
{
    TlsPeer peer(verified(ok_reply));
    ASSERT_TRUE(peer.listening());
    ASSERT_EQ(connect_to(peer.port()), 1);
    int s = agent.sock.load();
    std::string port = std::to_string(peer.port());
    ASSERT_EQ(soputs("GET / HTTP/1.0\r\n", 1), 1);
    ASSERT_EQ(soputs("\r\n", 0), 1);
    char line[256];
    ASSERT_GT(sogets(line, sizeof line), 0);
    EXPECT_STREQ(line, "HTTP/1.0 200 OK\r\n");
    ASSERT_TRUE(peer.wait_for_connections(1, 5000));
    EXPECT_EQ(peer.requests(), lines{"GET / HTTP/1.0\r\n\r\n"});
    EXPECT_EQ(peer.server_names(), lines{""}) << "no server name for a dotted address";

    lines got = log_from("Connected to ");
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[0], "Connected to \"127.0.0.1\" port " + port + ".");
    // The session line names what the library negotiated.
    EXPECT_EQ(got[1].rfind("Secured by TLSv1.3 using cipher TLS_", 0), 0u) << got[1];
    const char* version = nullptr;
    const char* cipher = nullptr;
    ASSERT_EQ(tcpip.so_session(s, &version, &cipher), 1);
    EXPECT_EQ(got[1], std::string("Secured by ") + version + " using cipher " + cipher + ".");
}

// One stack, and each connection chooses: plain bytes to a plain server, TLS
// to a peer named by the caller (not the build's update host, 127.0.0.1,
// whose address the certificate also carries), and plain again on the slot
// that the TLS session left.
TEST_F(TlsStack, EachConnectionSaysWhetherItSpeaksTlsAndToWhom)
{
    struct choice_case {
        const char* name;
        int secure;
        const char* host;
    };
    const choice_case cases[] = {
        {"plain", 0, "127.0.0.1"},
        {"TLS to a name", 1, "localhost"},
        {"plain after TLS", 0, "127.0.0.1"},
    };
    for (const choice_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<LoopbackServer> plain;
        std::unique_ptr<TlsPeer> tls;
        int port = 0;
        if (c.secure) {
            tls = std::make_unique<TlsPeer>(verified(ok_reply));
            ASSERT_TRUE(tls->listening());
            port = tls->port();
        } else {
            plain = std::make_unique<LoopbackServer>(std::vector<scripted_reply>{{ok_reply}});
            ASSERT_TRUE(plain->listening());
            port = plain->port();
        }
        std::size_t from = log_transcript(log_text()).size();
        ASSERT_EQ(connect_socket(c.host, port, c.secure), 1);
        ASSERT_EQ(soputs("GET / HTTP/1.0\r\n", 1), 1);
        ASSERT_EQ(soputs("\r\n", 0), 1);
        char line[256];
        ASSERT_GT(sogets(line, sizeof line), 0);
        EXPECT_STREQ(line, "HTTP/1.0 200 OK\r\n");
        const char* version = nullptr;
        const char* cipher = nullptr;
        EXPECT_EQ(tcpip.so_session(agent.sock.load(), &version, &cipher), c.secure);
        lines got = log_transcript(log_text());
        bool secured_line = false;
        for (std::size_t i = from; i < got.size(); i++)
            secured_line = secured_line || got[i].rfind("Secured by ", 0) == 0;
        EXPECT_EQ(secured_line, c.secure == 1);
        if (tls) {
            ASSERT_TRUE(tls->wait_for_connections(1, 5000));
            EXPECT_EQ(tls->server_names(), lines{"localhost"});
            EXPECT_EQ(tls->requests(), lines{"GET / HTTP/1.0\r\n\r\n"});
        } else {
            ASSERT_TRUE(plain->wait_for_connections(1, 5000));
            EXPECT_EQ(plain->requests(), lines{"GET / HTTP/1.0\r\n\r\n"});
        }
        tcpip.soclose(agent.sock.load());
        agent.sock.store(-1);
    }
}

// Hundreds of TLS connections in one process share one BIO method, made at
// the first: a type index is process-wide and few, and a method made for each
// connection used them up (the 128th spilt into the type's flag bits; later
// versions of the library refuse one once they are gone).
TEST_F(TlsStack, OneBioMethodServesEveryConnectionOfTheProcess)
{
    TlsPeer peer(verified(ok_reply));
    ASSERT_TRUE(peer.listening());
    agent.verbose.store(0);
    constexpr int connections = 260;
    for (int i = 0; i < connections; i++) {
        SCOPED_TRACE(i);
        ASSERT_EQ(connect_to(peer.port()), 1);
        ASSERT_EQ(soputs("GET / HTTP/1.0\r\n", 0), 1);
        ASSERT_EQ(soputs("\r\n", 0), 1);
        char line[256];
        ASSERT_GT(sogets(line, sizeof line), 0);
        ASSERT_STREQ(line, "HTTP/1.0 200 OK\r\n");
        close_connection();
    }
    ASSERT_TRUE(peer.wait_for_connections(connections, 10000));
    EXPECT_EQ(peer.handshakes(), std::vector<bool>(connections, true));
    EXPECT_EQ(socket_methods_made.load(), 1);
    EXPECT_EQ(new_index_calls.load(), 1);
}

// Each spoilt handshake fails inside connect_socket with the library's reason;
// the socket is closed and no byte after the handshake reached the peer.
TEST_F(TlsStack, SpoiltHandshakeFailsInConnectWithTheLibrarysReason)
{
    struct spoilt_case {
        const char* name;
        tls_script script;
        std::string reason;
    };
    tls_script reset = verified();
    reset.act = tls_script::RESET_IN_HANDSHAKE;
    tls_script old = verified();
    old.max_version = TLS1_VERSION;
    const spoilt_case cases[] = {
        {"a reset in the middle of the handshake", reset, "Connection reset by peer"},
        {"a peer that offers only TLS 1.0", old, "tlsv1 alert protocol version"},
    };
    for (const spoilt_case& c : cases) {
        SCOPED_TRACE(c.name);
        TlsPeer peer(c.script);
        ASSERT_TRUE(peer.listening());
        std::size_t from = log_transcript(log_text()).size();
        EXPECT_EQ(connect_to(peer.port()), 0);
        EXPECT_EQ(agent.sock.load(), -1);
        ASSERT_TRUE(peer.wait_for_connections(1, 5000));
        EXPECT_EQ(peer.requests(), lines{""});
        EXPECT_EQ(peer.handshakes(), std::vector<bool>{false});
        lines got = log_transcript(log_text());
        ASSERT_GT(got.size(), from);
        EXPECT_EQ(got.back(), handshake_failure(c.reason));
    }
}

// A plain HTTP server on the TLS port answers the hello with text.
TEST_F(TlsStack, PlainHttpServerOnTheTlsPortIsAWrongVersionNumber)
{
    LoopbackServer plain({{"HTTP/1.0 400 Bad Request\r\nContent-Length: 0\r\n\r\n", scripted_reply::CLOSE, 0, false}});
    ASSERT_TRUE(plain.listening());
    EXPECT_EQ(connect_to(plain.port()), 0);
    EXPECT_EQ(agent.sock.load(), -1);
    EXPECT_EQ(log_transcript(log_text()).back(), handshake_failure("wrong version number"));
}

TEST_F(TlsStack, CancelEndsAHandshakeThatIsNeverAnsweredAtOnce)
{
    TlsPeer peer(silent());
    ASSERT_TRUE(peer.listening());
    std::thread canceller([&] {
        // Once the peer holds the connection the hello is out and the
        // handshake waits; a cancel before that must end it all the same.
        peer.wait_for_connections(1, 5000);
        tcpip.so_cancel(agent.sock.load());
    });
    auto t0 = clock_type::now();
    int rc = connect_to(peer.port());
    canceller.join();
    EXPECT_EQ(rc, 0);
    EXPECT_LT(std::chrono::duration<double>(clock_type::now() - t0).count(), 5.0);
    lines got = log_transcript(log_text());
    EXPECT_EQ(got.back(), connect_cancelled(peer.port()));
}

TEST_F(TlsStack, SilentHandshakeIsCancelledByTheWatchdogAfterThirtySeconds)
{
    TlsPeer peer(silent());
    ASSERT_TRUE(peer.listening());
    MonitorRun monitor;
    ASSERT_TRUE(monitor.started());
    auto t0 = clock_type::now();
    int rc = connect_to(peer.port());
    double took = std::chrono::duration<double>(clock_type::now() - t0).count();
    monitor.stop();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(agent.sock.load(), -1);
    EXPECT_GE(took, 28.0);
    EXPECT_LE(took, 34.0);
    expect_timed_out(connect_cancelled(peer.port()));
}

// The peer sends half of the reply's record and stops: the record cannot be
// opened, so the receive waits with the half in the library's buffer, and
// the cancel ends it there.
TEST_F(TlsStack, ReceiveCancelledInsideARecordFailsWith10004)
{
    TlsPeer peer(inside_a_record());
    ASSERT_TRUE(peer.listening());
    ASSERT_EQ(connect_to(peer.port()), 1);
    int s = agent.sock.load();
    ASSERT_EQ(soputs("GET / HTTP/1.0\r\n\r\n", 1), 1);
    std::thread canceller([&] {
        ASSERT_TRUE(peer.wait_for_partial_record(5000));
        // Nothing left in the kernel: the half record has been taken up.
        int queued = 1;
        for (int i = 0; i < 500 && queued != 0; i++) {
            if (::ioctl(s, FIONREAD, &queued) != 0)
                break;
            if (queued != 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(queued, 0);
        tcpip.so_cancel(s);
    });
    int c = sogetc();
    canceller.join();
    EXPECT_EQ(c, -1);
    EXPECT_EQ(agent.sock.load(), -1);
    EXPECT_EQ(log_transcript(log_text()).back(),
              receive_cancelled(s));
}

// The watchdog's cancel lands after the handshake has looked at it and
// before its wait for the peer's first flight begins: the wake-up descriptor
// ends that wait at once, however long the peer stays silent.
TEST_F(TlsStack, WatchdogStrikingAsTheHandshakeBeginsToWaitEndsItAtOnce)
{
    TlsPeer peer(silent());
    ASSERT_TRUE(peer.listening());
    auto t0 = clock_type::now();
    int rc = 0;
    {
        WatchedWaits waits(wait_kind::socket);
        rc = connect_to(peer.port());
        EXPECT_TRUE(waits.struck());
    }
    double took = std::chrono::duration<double>(clock_type::now() - t0).count();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(waits_run_out.load(), 0) << "the cancel did not wake the handshake's wait";
    EXPECT_LT(took, 1.0);
    EXPECT_EQ(agent.sock.load(), -1);
    expect_timed_out(connect_cancelled(peer.port()));
}

// The same inside the records: half of the reply's record is in, and the
// cancel lands as the receive is about to wait for the rest.
TEST_F(TlsStack, WatchdogStrikingAsAReceiveBeginsToWaitInsideARecordEndsItAtOnce)
{
    TlsPeer peer(inside_a_record());
    ASSERT_TRUE(peer.listening());
    ASSERT_EQ(connect_to(peer.port()), 1);
    int s = agent.sock.load();
    ASSERT_EQ(soputs("GET / HTTP/1.0\r\n\r\n", 1), 1);
    ASSERT_TRUE(peer.wait_for_partial_record(5000));
    auto t0 = clock_type::now();
    int c = 0;
    {
        WatchedWaits waits(wait_kind::socket);
        c = sogetc();
        EXPECT_TRUE(waits.struck());
    }
    double took = std::chrono::duration<double>(clock_type::now() - t0).count();
    EXPECT_EQ(c, -1);
    EXPECT_EQ(waits_run_out.load(), 0) << "the cancel did not wake the receive's wait";
    EXPECT_LT(took, 1.0);
    EXPECT_EQ(agent.sock.load(), -1);
    expect_timed_out(receive_cancelled(s));
}

// Before any handshake: the TCP connect's attempt waits for a peer whose
// queue is full, so its SYN goes unanswered, and the cancel lands just as
// that wait begins.
TEST_F(TlsStack, WatchdogStrikingAsTheTcpConnectBeginsToWaitEndsItAtOnce)
{
    int port = 0;
    int listener = listen_on_loopback(0, 0, &port);
    ASSERT_GE(listener, 0);
    // Backlog 0 takes one connection; the one after it is never answered.
    int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    auto t0 = clock_type::now();
    int rc = 0;
    {
        WatchedWaits waits(wait_kind::attempt);
        rc = connect_to(port);
        EXPECT_TRUE(waits.struck());
    }
    double took = std::chrono::duration<double>(clock_type::now() - t0).count();
    ::close(filler);
    ::close(listener);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(waits_run_out.load(), 0) << "the cancel did not wake the connect's wait";
    EXPECT_LT(took, 1.0);
    expect_timed_out(connect_cancelled(port));
}

TEST_F(TlsStack, CloseWithoutCloseNotifyIsLoggedAsAClose)
{
    tls_script rude = verified("HTTP/1.0 200 OK\r\n\r\ngood\r\n");
    rude.end = tls_script::CLOSE;
    TlsPeer peer(rude);
    ASSERT_TRUE(peer.listening());
    ASSERT_EQ(connect_to(peer.port()), 1);
    ASSERT_EQ(soputs("GET / HTTP/1.0\r\n\r\n", 1), 1);
    std::string got;
    for (int c; (c = sogetc()) != -1;)
        got += static_cast<char>(c);
    EXPECT_EQ(got, "HTTP/1.0 200 OK\r\n\r\ngood\r\n");
    EXPECT_EQ(log_transcript(log_text()).back(), "Zero bytes received in sogetc().");
    EXPECT_EQ(log_text().find("*** ERROR"), std::string::npos);
}

// Writing on after the peer reset gives an error code, never SIGPIPE (which
// would end this test program).
TEST_F(TlsStack, SendingToAResetPeerFailsWithoutSigpipe)
{
    tls_script reset = verified();
    reset.end = tls_script::RESET;
    TlsPeer peer(reset);
    ASSERT_TRUE(peer.listening());
    ASSERT_EQ(connect_to(peer.port()), 1);
    int s = agent.sock.load();
    ASSERT_EQ(soputs("GET / HTTP/1.0\r\n\r\n", 1), 1);
    ASSERT_TRUE(peer.wait_for_connections(1, 5000));
    // Until the reset has landed the lines fill the buffers; then they fail.
    std::string line(4000, 'x');
    int sent = 1;
    for (int i = 0; i < 1000 && sent == 1; i++)
        sent = soputs(line.c_str(), 0);
    EXPECT_EQ(sent, 0);
    EXPECT_EQ(agent.sock.load(), -1);
    lines got = log_transcript(log_text());
    bool reset_or_pipe = got.back().rfind("*** ERROR 10054 ", 0) == 0 || got.back().rfind("*** ERROR 10032 ", 0) == 0;
    EXPECT_TRUE(reset_or_pipe) << got.back();
    EXPECT_NE(got.back().find(" in soputs() sending 4000 bytes to socket " + std::to_string(s) + "."),
              std::string::npos)
        << got.back();
}
