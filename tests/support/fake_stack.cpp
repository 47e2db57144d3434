/*
 * Replaces the agent's socket table with functions that follow a script held in a FakeStack, so an
 * exchange runs without a network. A test sets up errors, send steps and reply pieces, calls
 * install, runs the agent code, then reads back the recorded calls, sizes, handles and sent bytes.
 * The table's functions reach the script through one file-wide pointer, so one fake is in force at
 * a time. A mutex and condition variable let another thread cancel or release a waiting recv. The
 * functions at the end turn a log, dumps included, into a list of texts to compare.
 */
#include "support/fake_stack.h"

#include "state/state.h"
#include "support/agent_fixture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>

namespace {
// The table holds plain functions with no argument for an object, so they find their fake here.
// They use it without a null test and may run only while a fake is installed.
FakeStack* active = nullptr;
}  // namespace

// The entries of `tcpip` while a fake is installed; each one follows the
// active fake's script.
struct fake_ops {
    static int fail(int code)
    {
        // The code stays until the next failure; a successful call does not clear it.
        active->last_error = code;
        return -1;
    }

    static int sock_init()
    {
        active->calls.sock_init++;
        return 0;
    }

    static std::uint32_t inet_addr(const char* text)
    {
        active->calls.inet_addr++;
        return ::inet_addr(text);
    }

    static int gethostbyname(const char* name, host_entry* out)
    {
        FakeStack& f = *active;
        f.calls.gethostbyname++;
        f.looked_up.emplace_back(name);
        if (!f.host_found)
            return 0;
        std::memset(out, 0, sizeof *out);
        for (const std::string& text : f.host_addresses) {
            // Addresses beyond HOST_ADDRESS_COUNT are dropped. An empty host_addresses ends with
            // h_count 0 and is reported like a name that was not found.
            if (out->h_count == HOST_ADDRESS_COUNT)
                break;
            host_address& a = out->h_addr_list[out->h_count++];
            a.family = text.find(':') != std::string::npos ? AF_INET6_ : AF_INET_;
            ::inet_pton(a.family == AF_INET6_ ? AF_INET6 : AF_INET, text.c_str(), a.bytes);
        }
        return out->h_count > 0 ? 1 : 0;
    }

    static int getservbyname(const char* name, const char* /*proto*/, serv_entry* out)
    {
        FakeStack& f = *active;
        f.calls.getservbyname++;
        f.services_asked.emplace_back(name);
        if (!f.service_found)
            return 0;
        // Tests give service_port in host order; the entry carries it in network order.
        out->s_port = htons(static_cast<std::uint16_t>(f.service_port));
        return 1;
    }

    static int socket(int domain, int /*type*/, int /*protocol*/)
    {
        FakeStack& f = *active;
        f.calls.socket++;
        f.socket_domains.push_back(domain);
        // socket_error fails every call, missing_domains only those for a listed family. Neither
        // uses up a handle number.
        if (f.socket_error != 0)
            return fail(f.socket_error);
        if (f.missing_domains.count(domain) != 0)
            return fail(SOCEAFNOSUPPORT);
        int h = f.first_handle + f.next_handle_++;
        // Normally each new handle is one higher than the last, so a stale handle is never
        // mistaken for a new one. With reuse_handles the lowest free number is taken, as POSIX
        // does for descriptors: with 5 and 6 open and first_handle 5, closing 5 makes the next
        // socket 5 again.
        if (f.reuse_handles)
            for (h = f.first_handle; f.open_.count(h) != 0; h++) {
            }
        f.open_.insert(h);
        return h;
    }

    static std::string record_text(const socket_address& rec)
    {
        char text[INET6_ADDRSTRLEN] = "";
        if (rec.in.family == AF_INET6_) {
            ::inet_ntop(AF_INET6, rec.in6.addr, text, sizeof text);
            return "[" + std::string(text) + "] port " + std::to_string(ntohs(rec.in6.port));
        }
        ::inet_ntop(AF_INET, &rec.in.addr, text, sizeof text);
        return std::string(text) + " port " + std::to_string(ntohs(rec.in.port));
    }

    static int connect(int s, const socket_address* list, int count, connect_attempt* attempts)
    {
        FakeStack& f = *active;
        f.calls.connect++;
        f.countdown_seen.push_back(agent.countdown.load());
        // Only the pointer is kept, for comparing; the caller's list may be gone by the time a
        // test looks.
        f.connect_record_address = list;
        // Marked before anything can return, so addresses after a success, or all of them after a
        // cancel, read as untried.
        for (int i = 0; i < count; i++)
            attempts[i] = connect_attempt{ATTEMPT_UNTRIED, 0, 0, 0};
        if (f.is_cancelled(s))
            return fail(SOCEINTR);
        int code = 0;
        // Each address uses up one entry of connect_errors, and an empty queue means success. With
        // one error queued and two addresses, the first fails and the second connects, giving 0.
        // If all fail, the last code is reported; entries left over serve the next connect.
        for (int i = 0; i < count; i++) {
            if (list[i].in.family == AF_INET_) {
                f.connected_to = list[i].in;
            } else {
                // connected_to has no room for an IPv6 address, so only family and port are kept;
                // the full text goes into tried. Both are set before the outcome is known, so they
                // cover failed attempts too.
                f.connected_to = sockaddr_record{};
                f.connected_to.family = list[i].in.family;
                f.connected_to.port = list[i].in.port;
            }
            f.tried.push_back(record_text(list[i]));
            if (f.connect_errors.empty()) {
                attempts[i].outcome = ATTEMPT_CONNECTED;
                return 0;
            }
            code = f.connect_errors.front();
            f.connect_errors.pop_front();
            attempts[i].outcome = ATTEMPT_FAILED;
            attempts[i].code = code;
        }
        return fail(code);
    }

    static int so_secure(int s, const char* peer)
    {
        FakeStack& f = *active;
        f.calls.so_secure++;
        f.secured.emplace_back(s, peer);
        if (f.secure_error != 0)
            return fail(f.secure_error);
        return 0;
    }

    static int send(int s, const void* data, int n, int /*flags*/)
    {
        FakeStack& f = *active;
        // Counts from 1 over all sockets, failed calls included; send_takes and send_fails use the
        // same number.
        int nth = ++f.calls.send;
        f.countdown_seen.push_back(agent.countdown.load());
        f.send_sizes.push_back(n);
        if (f.is_cancelled(s))
            return fail(SOCEINTR);
        int take = n;
        auto step = f.send_script_.find(nth);
        if (step != f.send_script_.end()) {
            if (step->second.error != 0)
                return fail(step->second.error);
            // A take of 30 for 100 bytes records and returns 30, leaving the caller to send the
            // rest in a later call. A take of -1, or of n or more, accepts everything.
            if (step->second.take >= 0 && step->second.take < n)
                take = step->second.take;
        }
        f.sent.append(static_cast<const char*>(data), static_cast<std::size_t>(take));
        return take;
    }

    static int recv(int s, void* buf, int n, int /*flags*/)
    {
        FakeStack& f = *active;
        int nth = ++f.calls.recv;
        f.countdown_seen.push_back(agent.countdown.load());
        // Runs before the cancel check and without the lock, so a cancel made inside it can
        // already stop this same recv.
        if (f.on_recv)
            f.on_recv();
        if (f.recv_waits_.count(nth) != 0) {
            std::unique_lock hold(f.m_);
            // Wakes on release_recv or on a cancel that landed on this handle. If both happened,
            // the release wins and the recv goes on to deliver data. The flag is cleared so that
            // one release frees one wait; a release made before the wait began counts as well.
            f.changed_.wait(hold, [&] { return f.released_ || f.landed_.count(s) != 0; });
            bool released = f.released_;
            f.released_ = false;
            if (!released)
                return fail(SOCEINTR);
        } else if (f.is_cancelled(s)) {
            return fail(SOCEINTR);
        }
        // Once the script has run out, every further recv ends the same way: 0 for an orderly
        // close, or the recv_end error.
        if (f.pieces_.empty()) {
            if (f.recv_end != 0)
                return fail(f.recv_end);
            return 0;
        }
        std::string& piece = f.pieces_.front();
        // One recv never joins two pieces. A piece "abcdef" read with n of 4 gives "abcd", then
        // "ef" on the next call, whatever follows it.
        std::size_t count = piece.size() < static_cast<std::size_t>(n) ? piece.size() : static_cast<std::size_t>(n);
        std::memcpy(buf, piece.data(), count);
        piece.erase(0, count);
        if (piece.empty())
            f.pieces_.pop_front();
        return static_cast<int>(count);
    }

    static int soclose(int s)
    {
        FakeStack& f = *active;
        f.calls.soclose++;
        f.closed.push_back(s);
        f.open_.erase(s);
        std::lock_guard hold(f.m_);
        // A cancel must not outlive its handle, or a socket that reuses the number would start out
        // cancelled.
        f.landed_.erase(s);
        return 0;
    }

    static int so_cancel(int s)
    {
        FakeStack& f = *active;
        f.calls.so_cancel++;
        f.cancelled.push_back(s);
        // Called before the cancel lands and without holding m_, so it may call release_recv,
        // which takes that lock.
        if (f.on_cancel)
            f.on_cancel(s);
        // Without cancel_sticks the cancel is recorded but stops nothing, and a waiting recv stays
        // waiting.
        if (f.cancel_sticks) {
            std::lock_guard hold(f.m_);
            f.landed_.insert(s);
            f.changed_.notify_all();
        }
        return 0;
    }

    static int so_uncancel(int s)
    {
        FakeStack& f = *active;
        f.calls.so_uncancel++;
        f.uncancelled.push_back(s);
        std::lock_guard hold(f.m_);
        f.landed_.erase(s);
        return 0;
    }

    static int so_cork(int s, int on)
    {
        FakeStack& f = *active;
        f.calls.so_cork++;
        // The number of sends so far places each cork change among them: a count of 2 means it
        // came after the second send.
        f.corks.push_back({s, on, f.calls.send});
        if (f.cork_error != 0)
            return fail(f.cork_error);
        return 0;
    }

    static int sock_errno()
    {
        active->calls.sock_errno++;
        return active->last_error;
    }
};

FakeStack::~FakeStack()
{
    // A fake that a later install has replaced leaves the table alone, as it now serves the other
    // one.
    if (active == this) {
        tcpip = tcpip_posix;
        active = nullptr;
    }
}

void FakeStack::install()
{
    // Set before the table, whose functions depend on it. sock_errtext and so_session remain the
    // real ones.
    active = this;
    tcpip = tcpip_ops{
        .sock_init = fake_ops::sock_init,
        .inet_addr = fake_ops::inet_addr,
        .gethostbyname = fake_ops::gethostbyname,
        .getservbyname = fake_ops::getservbyname,
        .socket = fake_ops::socket,
        .connect = fake_ops::connect,
        .send = fake_ops::send,
        .recv = fake_ops::recv,
        .soclose = fake_ops::soclose,
        .so_cancel = fake_ops::so_cancel,
        .so_uncancel = fake_ops::so_uncancel,
        .sock_errno = fake_ops::sock_errno,
        .so_cork = fake_ops::so_cork,
        .so_secure = fake_ops::so_secure,
        .sock_errtext = tcpip_posix.sock_errtext,
        .so_session = tcpip_posix.so_session,
    };
}

bool FakeStack::is_cancelled(int s)
{
    // so_cancel may run on another thread, so landed_ is read under the lock. A landed cancel
    // lasts until so_uncancel or soclose.
    std::lock_guard hold(m_);
    return landed_.count(s) != 0;
}

void FakeStack::recv_waits(int nth)
{
    // Counts from 1 like the recv calls. Set it before the agent runs, since recv reads the set
    // without the lock.
    recv_waits_.insert(nth);
}

void FakeStack::release_recv()
{
    std::lock_guard hold(m_);
    // A flag, not a count: two releases before a wait free only one recv.
    released_ = true;
    changed_.notify_all();
}

void FakeStack::send_takes(int nth, int take)
{
    send_script_[nth] = send_step{take, 0};
}

void FakeStack::send_fails(int nth, int code)
{
    // code must not be 0, which send takes as no error and then accepts all the bytes.
    send_script_[nth] = send_step{-1, code};
}

void FakeStack::reply_chunks(std::vector<std::string> chunks)
{
    pieces_.clear();
    // An empty piece would make recv return 0, which the caller reads as the end of the
    // connection, so empty chunks are left out.
    for (std::string& c : chunks)
        if (!c.empty())
            pieces_.push_back(std::move(c));
}

void FakeStack::reply(const std::string& bytes, const std::vector<std::size_t>& cuts)
{
    pieces_.clear();
    std::size_t at = 0;
    // Cuts are lengths, not offsets: "abcdefgh" with cuts 3 and 2 becomes "abc", "de" and the
    // remainder "fgh". Zero cuts are skipped, and a cut past the end takes what is left.
    for (std::size_t cut : cuts) {
        if (at >= bytes.size())
            break;
        if (cut == 0)
            continue;
        pieces_.push_back(bytes.substr(at, cut));
        at += pieces_.back().size();
    }
    if (at < bytes.size())
        pieces_.push_back(bytes.substr(at));
}

std::size_t FakeStack::unread() const
{
    // Bytes partly taken from a piece are already erased from it, so this is exactly what recv has
    // not delivered.
    std::size_t n = 0;
    for (const std::string& p : pieces_)
        n += p.size();
    return n;
}

// ---- reading the log of an exchange ---------------------------------------

namespace {

// "Mon Dec 21 23:47:30 2026 " in front of a record.
bool is_record(const std::string& line)
{
    return line.size() >= 25 && line[3] == ' ' && line[7] == ' ' && line[10] == ' ' && line[13] == ':' &&
           line[16] == ':' && line[19] == ' ' && line[24] == ' ';
}

bool is_rule(const std::string& line)
{
    // Needs at least 11 characters, all dashes, so a short run of dashes is not taken for the edge
    // of a dump.
    return line.size() > 10 && line.find_first_not_of('-') == std::string::npos;
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The bytes of one dump row: "OOOOOO  " then sixteen "XX " (or "XX-") groups.
std::string row_bytes(const std::string& row)
{
    std::string bytes;
    for (std::size_t pos = 0; pos < 16; pos++) {
        // Byte 0 has its digits at columns 8 and 9, byte 15 at 53 and 54. A short last row ends at
        // the first blank group, where hex_value gives -1.
        std::size_t at = 8 + 3 * pos;
        if (at + 1 >= row.size())
            break;
        int hi = hex_value(row[at]);
        int lo = hex_value(row[at + 1]);
        if (hi < 0 || lo < 0)
            break;
        bytes += static_cast<char>(hi * 16 + lo);
    }
    return bytes;
}

}  // namespace

std::vector<std::string> log_transcript(const std::string& log)
{
    std::vector<std::string> out;
    bool in_dump = false;
    std::string dump;
    for (const std::string& line : split_lines(log)) {
        // Each rule line switches between inside and outside a dump. The closing one emits the
        // collected rows as a single "dump:" entry, so bytes compare as one run however they were
        // split into rows.
        if (is_rule(line)) {
            if (in_dump)
                out.push_back("dump:" + dump);
            in_dump = !in_dump;
            dump.clear();
        } else if (in_dump) {
            dump += row_bytes(line);
        } else if (is_record(line)) {
            out.push_back(line.substr(25));
        } else if (!line.empty()) {
            out.push_back(line);
        }
    }
    // A dump with no closing rule gets a different prefix, so it cannot match an expected complete
    // one.
    if (in_dump)
        out.push_back("dump(unclosed):" + dump);
    return out;
}

std::vector<std::string> records_from(const std::string& log, const std::string& from)
{
    std::vector<std::string> all = log_transcript(log);
    for (std::size_t i = 0; i < all.size(); i++)
        if (all[i].rfind(from, 0) == 0)
            return std::vector<std::string>(all.begin() + static_cast<long>(i), all.end());
    // Marks the test failed but lets it go on, and the full list returned shows in later
    // comparisons what was logged instead.
    ADD_FAILURE() << "no record begins with " << from;
    return all;
}
