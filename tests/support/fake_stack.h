// A scripted stand-in for the TCP/IP stack. install() points every entry of
// `tcpip` at functions that follow this object's script and record each call,
// so a test can produce what loopback cannot: a given error code, a partial
// send, a reply cut into chosen receive sizes.
//
//     FakeStack fake;
//     fake.reply("HTTP/1.1 200 OK\r\n\r\n", {3, 1});  // recv gets 3, 1, then the rest
//     fake.recv_end = SOCECONNRESET;                   // then the reset, for good
//     fake.install();
//
// One fake is installed at a time, and it is driven from one thread; only
// so_cancel and release_recv may come from another.
#pragma once

#include "platform/platform.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

class FakeStack {
public:
    FakeStack() = default;
    ~FakeStack();  // the real stack is back in `tcpip` if this fake was in use
    FakeStack(const FakeStack&) = delete;
    FakeStack& operator=(const FakeStack&) = delete;

    void install();

    // ---- the script -------------------------------------------------------

    // gethostbyname: every name has these addresses (text forms, either
    // family, in this order; the first HOST_ADDRESS_COUNT of them), unless
    // host_found is false.
    bool host_found = true;
    std::vector<std::string> host_addresses = {"192.0.2.10"};
    // getservbyname: every service has this port (host order), unless
    // service_found is false; a miss leaves sock_errno as it was.
    bool service_found = true;
    int service_port = 8080;
    // socket: handles first_handle, first_handle + 1, ...; or -1 with this code,
    // or with SOCEAFNOSUPPORT for a domain in missing_domains.
    int socket_error = 0;
    std::set<int> missing_domains;
    int first_handle = 42;
    // connect: the addresses are tried one after the other; each queued code
    // fails one attempt, in order, and the first attempt left connects.
    std::deque<int> connect_errors;
    // so_secure: fails every call with this code when not 0.
    int secure_error = 0;
    // send: the nth call (1 for the first) takes only `take` bytes, or fails
    // with code; every other call takes all it is given.
    void send_takes(int nth, int take);
    void send_fails(int nth, int code);
    // recv: the reply, one piece per call (a piece larger than the caller's
    // buffer is handed out over several calls); once it is used up, every
    // call gives recv_end: 0 for a peer that closed, else the failure code.
    void reply_chunks(std::vector<std::string> chunks);
    // The reply bytes cut into pieces of these sizes, the rest in one piece.
    // A cut of 0 is skipped (a receive of 0 bytes means the end).
    void reply(const std::string& bytes, const std::vector<std::size_t>& cuts = {});
    int recv_end = 0;
    // What sock_errno returns; every failing call of the fake sets it.
    int last_error = 0;
    // Runs inside so_cancel after it is recorded, with the handle: stands for
    // what the cancelled thread does at that moment.
    std::function<void(int)> on_cancel;
    // As the real stack: a cancel lands when on_cancel has returned and holds
    // until so_uncancel or soclose; every call on that handle then fails
    // with SOCEINTR. Off: a cancel is only recorded.
    bool cancel_sticks = false;
    // socket: the lowest handle from first_handle up that is not open, as a
    // descriptor number is reused once closed.
    bool reuse_handles = false;
    // recv: the nth call (1 for the first) waits until release_recv() (it
    // then goes on as scripted, the cancel notwithstanding: it completed by
    // itself) or until its handle is cancelled.
    void recv_waits(int nth);
    void release_recv();
    bool cancel_holds(int s) { return is_cancelled(s); }  // a landed cancel of s is in force
    // Runs as each recv begins, on its thread: what passes while it waits
    // (a test may run watchdog ticks here).
    std::function<void()> on_recv;
    // so_cork: fails every call with this code when not 0.
    int cork_error = 0;

    // ---- what happened ----------------------------------------------------

    struct call_counts {
        int sock_init = 0, inet_addr = 0, gethostbyname = 0, getservbyname = 0, socket = 0, connect = 0,
            send = 0, recv = 0, soclose = 0, so_cancel = 0, so_uncancel = 0, sock_errno = 0, so_cork = 0,
            so_secure = 0;
    } calls;
    std::vector<std::string> looked_up;          // names given to gethostbyname
    std::vector<std::string> services_asked;     // names given to getservbyname
    std::vector<int> socket_domains;             // the domain of each socket call
    sockaddr_record connected_to{};              // the last record tried (of IPv6 its family and port)
    const void* connect_record_address = nullptr;  // where the list of the last connect was
    // Each address tried, in order: "192.0.2.10 port 80", "[2001:db8::1] port 80".
    std::vector<std::string> tried;
    std::vector<std::pair<int, std::string>> secured;  // each so_secure: handle and peer
    std::vector<int> send_sizes;                 // bytes offered to each send
    std::string sent;                            // bytes the sends took, in order
    std::vector<std::uint32_t> countdown_seen;   // `countdown` as each connect, send, recv began
    std::vector<int> closed;                     // handles given to soclose
    std::vector<int> cancelled;                  // handles given to so_cancel
    std::vector<int> uncancelled;                // handles given to so_uncancel
    struct cork_call {
        int handle, on, sends_before;
        bool operator==(const cork_call&) const = default;
    };
    std::vector<cork_call> corks;                // each so_cork, with the sends made before it

    std::size_t unread() const;  // reply bytes no recv has handed out yet

private:
    struct send_step {
        int take = -1;  // -1: all
        int error = 0;
    };
    bool is_cancelled(int s);
    std::map<int, send_step> send_script_;
    std::set<int> open_;
    std::set<int> recv_waits_;
    std::mutex m_;  // guards what follows, which a cancel touches from another thread
    std::condition_variable changed_;
    std::set<int> landed_;  // handles whose cancel holds
    bool released_ = false;
    std::deque<std::string> pieces_;
    int next_handle_ = 0;

    friend struct fake_ops;
};

// ---- reading the log of an exchange ---------------------------------------

// The log as a list: each record without its timestamp, and each dump block
// as "dump:" followed by the bytes it shows. Blank lines are left out.
std::vector<std::string> log_transcript(const std::string& log);
// Its entries from the first that begins with `from` on; where none does, all
// of them, and the test fails.
std::vector<std::string> records_from(const std::string& log, const std::string& from);
