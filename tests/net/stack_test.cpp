// The real stack's cancel: a call that so_cancel ends, whether the cancel
// comes before the call starts or while it blocks in another thread.
#include "platform/platform.h"
#include "support/agent_fixture.h"
#include "support/loopback_server.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using clock_type = std::chrono::steady_clock;

// A loopback listener, and a connection to it over the stack under test.
class StackCancel : public AgentTest {
protected:
    void SetUp() override
    {
        AgentTest::SetUp();
        int port = 0;
        listener_ = listen_on_loopback(0, 4, &port);
        ASSERT_GE(listener_, 0);
        record_.in = sockaddr_record{AF_INET_, htons(static_cast<std::uint16_t>(port)), htonl(INADDR_LOOPBACK), {}};
    }
    void TearDown() override
    {
        for (int fd : peers_)
            ::close(fd);
        for (int s : open_)
            tcpip.soclose(s);
        if (listener_ >= 0)
            ::close(listener_);
        AgentTest::TearDown();
    }

    // A connected socket of the stack; its peer end is peer().
    int open_connection()
    {
        int s = tcpip.socket(AF_INET_, SOCK_STREAM_, 0);
        EXPECT_GE(s, 0);
        open_.push_back(s);
        connect_attempt attempt{};
        EXPECT_EQ(tcpip.connect(s, &record_, 1, &attempt), 0) << "code " << tcpip.sock_errno();
        peers_.push_back(::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC));
        EXPECT_GE(peers_.back(), 0);
        return s;
    }
    int peer() const { return peers_.back(); }
    void close_socket(int s)
    {
        EXPECT_EQ(tcpip.soclose(s), 0);
        std::erase(open_, s);
    }

    int listener_ = -1;
    socket_address record_{};
    std::vector<int> open_;
    std::vector<int> peers_;
};

// If a cancel is lost, the peer ends the wait after 5 s, so the test fails
// instead of hanging.
class Unblocker {
public:
    explicit Unblocker(int peer) : thread_([this, peer] {
        std::unique_lock<std::mutex> hold(lock_);
        if (!changed_.wait_for(hold, std::chrono::seconds(5), [this] { return done_; }))
            ::shutdown(peer, SHUT_RDWR);
    }) {}
    ~Unblocker()
    {
        {
            std::lock_guard<std::mutex> hold(lock_);
            done_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool done_ = false;
    std::thread thread_;
};

double seconds_since(clock_type::time_point t0)
{
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

TEST_F(StackCancel, CancelBeforeTheCallIsNeverLost)
{
    int s = open_connection();
    ASSERT_EQ(tcpip.so_cancel(s), 0);
    Unblocker guard(peer());
    char buf[4096];
    auto t0 = clock_type::now();
    EXPECT_EQ(tcpip.recv(s, buf, sizeof buf, 0), -1) << "the receive was not cancelled";
    EXPECT_EQ(tcpip.sock_errno(), SOCEINTR);
    EXPECT_LT(seconds_since(t0), 1.0);
    // It stays cancelled until it is closed.
    EXPECT_EQ(tcpip.recv(s, buf, sizeof buf, 0), -1);
    EXPECT_EQ(tcpip.sock_errno(), SOCEINTR);
    EXPECT_EQ(tcpip.send(s, "x", 1, 0), -1);
    EXPECT_EQ(tcpip.sock_errno(), SOCEINTR);
}

// A call that ended by itself as the watchdog struck: the cancel is taken
// back, and the next call waits for data as if none had been made.
TEST_F(StackCancel, WithdrawnCancelLeavesTheSocketAsBefore)
{
    int s = open_connection();
    ASSERT_EQ(tcpip.so_cancel(s), 0);
    ASSERT_EQ(tcpip.so_uncancel(s), 0);
    ASSERT_EQ(::send(peer(), "x", 1, MSG_NOSIGNAL), 1);
    char buf[16];
    EXPECT_EQ(tcpip.recv(s, buf, sizeof buf, 0), 1) << "code " << tcpip.sock_errno();
    // Nothing is left to wake the wait: the next receive blocks until its data.
    std::thread late([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        (void)::send(peer(), "y", 1, MSG_NOSIGNAL);
    });
    EXPECT_EQ(tcpip.recv(s, buf, sizeof buf, 0), 1) << "code " << tcpip.sock_errno();
    late.join();
    EXPECT_EQ(tcpip.so_uncancel(s + 1000), -1);
    EXPECT_EQ(tcpip.sock_errno(), SOCENOTSOCK);
}

TEST_F(StackCancel, CancelledConnectFails)
{
    int s = tcpip.socket(AF_INET_, SOCK_STREAM_, 0);
    ASSERT_GE(s, 0);
    open_.push_back(s);
    ASSERT_EQ(tcpip.so_cancel(s), 0);
    connect_attempt attempt{};
    EXPECT_EQ(tcpip.connect(s, &record_, 1, &attempt), -1);
    EXPECT_EQ(tcpip.sock_errno(), SOCEINTR);
}

TEST_F(StackCancel, NewSocketAfterCloseIsNotCancelled)
{
    int s = open_connection();
    ASSERT_EQ(tcpip.so_cancel(s), 0);
    close_socket(s);
    int again = open_connection();  // very likely the same number
    ASSERT_EQ(::send(peer(), "x", 1, MSG_NOSIGNAL), 1);
    Unblocker guard(peer());
    char buf[16];
    EXPECT_EQ(tcpip.recv(again, buf, sizeof buf, 0), 1) << "code " << tcpip.sock_errno() << " on socket " << again
                                                        << " (the closed one was " << s << ")";
}

// The state letter of a thread of this process in /proc.
char thread_state(pid_t tid)
{
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t end = stat.rfind(')');
    return end == std::string::npos || end + 2 >= stat.size() ? '?' : stat[end + 2];
}

TEST_F(StackCancel, CancelEndsAReceiveBlockedInAnotherThread)
{
    int s = open_connection();
    Unblocker guard(peer());
    std::atomic<pid_t> tid{0};
    std::atomic<bool> done{false};
    int result = 0;
    int code = 0;
    std::thread reader([&] {
        tid.store(::gettid());
        char buf[4096];
        result = tcpip.recv(s, buf, sizeof buf, 0);
        code = tcpip.sock_errno();  // the code is the calling thread's
        done.store(true);
    });
    // Bounded wait until the reader sleeps inside its receive.
    auto deadline = clock_type::now() + std::chrono::seconds(5);
    while ((tid.load() == 0 || thread_state(tid.load()) != 'S') && clock_type::now() < deadline)
        std::this_thread::yield();
    EXPECT_FALSE(done.load()) << "the receive returned with nothing to receive";

    auto t0 = clock_type::now();
    ASSERT_EQ(tcpip.so_cancel(s), 0);
    reader.join();
    EXPECT_LT(seconds_since(t0), 1.0) << "the blocked receive did not end at the cancel";
    EXPECT_EQ(result, -1);
    EXPECT_EQ(code, SOCEINTR);
}

}  // namespace
