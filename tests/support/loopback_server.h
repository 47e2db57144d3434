// A scripted peer on 127.0.0.1 (or another local address) that the test
// controls: for each connection it records the request bytes, then answers,
// closes, resets or hangs as told.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

struct scripted_reply {
    enum ending { CLOSE, RESET, HANG };
    std::string bytes;      // sent after the request head has arrived
    ending end = CLOSE;     // what follows the bytes
    int trickle_ms = 0;     // >0: one byte at a time, this long apart
    bool read_request = true;  // false: answer at once, without reading
    bool delayed_acks = false;  // acknowledge late, as a proxy that waits for the whole request
    std::string endless{};  // after bytes: sent over and over until the agent stops taking it
};

class LoopbackServer {
public:
    // Listens on address and port (0: any free port). Each connection takes
    // the next reply of the script; the last one repeats.
    explicit LoopbackServer(std::vector<scripted_reply> script, int port = 0, const char* address = "127.0.0.1");
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    bool listening() const { return listen_fd_ >= 0; }
    int port() const { return port_; }
    // The request bytes of each connection so far.
    std::vector<std::string> requests();
    // The receives that the request head of each connection took.
    std::vector<int> head_reads();
    // The bytes of endless sent on each connection so far.
    std::vector<std::size_t> endless_sent();
    // Waits until n connections have been served (or are hanging); false on time-out.
    bool wait_for_connections(std::size_t n, int timeout_ms);

private:
    void serve();
    void answer(int fd, const scripted_reply& reply);

    std::vector<scripted_reply> script_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::string> requests_;
    std::vector<int> head_reads_;
    std::vector<std::size_t> endless_sent_;
    std::size_t served_ = 0;
    std::thread thread_;
};

// The kernel's socket address for address (IPv4 or IPv6, in its text form)
// and port: its length, or 0 for text that is neither.
socklen_t socket_address_of(const char* address, int port, sockaddr_storage* out);
// A socket listening on address (IPv4 or IPv6, in its text form) and port
// (0: any free port) with the given backlog, or -1; *bound gets the port it
// listens on.
int listen_on(const char* address, int port, int backlog, int* bound);
// The same on 127.0.0.1.
int listen_on_loopback(int port, int backlog, int* bound);
// A connection to address (IPv4 or IPv6, in its text form) at port, or -1.
int connect_to(const char* address, int port);

// Base64 of in, written apart from the agent's own encoder.
std::string base64_text(const std::string& in);

// The request head that the agent sends, byte for byte, for the given target,
// host header value and credentials text (user:password, not yet encoded).
std::string expected_request(const std::string& target, const std::string& host, const std::string& credentials);
