// One whole exchange, transact, over the scripted stack, with a reply of any
// bytes cut into receives of any sizes and ended by a close, a reset or a
// failure; `running` may be cleared at any receive, as a signal would. Run at
// VERBOSE 2 with the log open. The same reply is then read again, handed out
// whole (`running` cleared at the same byte): the status, the log, the kept
// body, the Retry-After value and the socket must be the same, as receives
// never change what a reply reads as; and the log must hold neither the
// password nor its Base64 forms.
//
// Input: byte 0: bits 0-1 the ending (close, reset 10054, failure 10060,
// cancel 10004), bit 2 clear `running`, bits 3-7 the number n of cuts;
// bytes 1-2 the byte offset from which the next receive clears `running`;
// then n cut sizes (0 stands for 5000, more than one receive takes); the rest
// is the reply.
//
// A chunk size or Content-Length that would take the reply past its 1 MiB cap
// is refused before any allocation; smaller ones are allocated as asked. The
// allocator here refuses blocks above 64 MiB all the same, so that a fault in
// the cap shows as an allocation failure instead of a slow run.
#include "fuzz_common.h"

#include "state/state.h"
#include "diag/diag.h"
#include "platform/platform.h"
#include "support/fake_stack.h"
#include "support/loopback_server.h"
#include "update/update.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char user[] = "joe";
const char password[] = "Sup3r-S3cret!pw";
const char target[] = "/dyn/dyndns.php?hostname=h&myip=1.1.1.1&backmx=NO&wildcard=OFF";
const int fake_socket = 42;

constexpr long long alloc_cap = 64LL << 20;
long long alloc_limit = -1;  // what the allocator refuses above, found at start

std::vector<std::string> secrets;
std::vector<std::string> request_transcript;

// The receive of the scripted stack, behind one that clears `running` once
// the bytes handed out so far reach clear_at.
int (*scripted_recv)(int, void*, int, int) = nullptr;
long long delivered = 0;
long long clear_at = -1;
long long cleared_at = -1;

int recv_clearing_running(int s, void* buf, int n, int flags)
{
    if (clear_at >= 0 && cleared_at < 0 && delivered >= clear_at) {
        agent.running.store(0);
        cleared_at = delivered;
    }
    int r = scripted_recv(s, buf, n, flags);
    if (r > 0)
        delivered += r;
    return r;
}

// A sent line's log copy: trailing controls off, cut to 70.
std::string shown(std::string line)
{
    while (!line.empty() && static_cast<unsigned char>(line.back()) < 0x20)
        line.pop_back();
    return line.substr(0, 70);
}

std::string join(const std::vector<std::string>& lines, std::size_t from)
{
    std::string out;
    for (std::size_t i = from; i < lines.size(); i++)
        out += "[" + lines[i] + "]\n";
    return out;
}

// What one exchange left behind.
struct exchange {
    std::int32_t status = 0;
    std::string kept;
    std::string retry_after;
    int sock_after = -1;
    std::uint32_t countdown_after = 0;
    std::string sent;
    std::string log;
    long long cleared_at = -1;
};

// transact over the scripted stack: the reply in pieces of the cut sizes,
// then the ending, `running` cleared at the first receive from byte clear
// on (-1: never).
exchange run(const std::string& reply, const std::vector<std::size_t>& cuts, int end_code, long long clear)
{
    agent.running.store(1);
    agent.sock.store(-1);
    agent.countdown.store(0);
    agent.verbose.store(2);
    fuzz::open_empty_log();

    FakeStack fake;
    fake.reply(reply, cuts);
    fake.recv_end = end_code;
    fake.install();
    scripted_recv = tcpip.recv;
    tcpip.recv = recv_clearing_running;
    delivered = 0;
    clear_at = clear;
    cleared_at = -1;

    exchange e;
    e.status = transact(update_host, target);
    e.kept.assign(agent.reply_body, static_cast<std::size_t>(agent.reply_body_len));
    e.retry_after.assign(agent.reply_retry_after, strnlen(agent.reply_retry_after, sizeof agent.reply_retry_after));
    e.sock_after = agent.sock.load();
    e.countdown_after = agent.countdown.load();
    e.sent = fake.sent;
    e.cleared_at = cleared_at;
    if (e.sock_after != -1)  // the one case the exchange leaves open
        tcpip.soclose(e.sock_after);
    agent.sock.store(-1);
    e.log = fuzz::close_and_read_log();
    return e;
}

}  // namespace

extern "C" const char* __asan_default_options()
{
    return "max_allocation_size_mb=64:allocator_may_return_null=1";
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::enter_private_dir();
    // Through a volatile pointer: the compiler may not take the trial away.
    void* (*volatile allocate)(std::size_t, std::size_t) = std::calloc;
    if (void* p = allocate(static_cast<std::size_t>(alloc_cap) + 1, 1))
        std::free(p);
    else
        alloc_limit = alloc_cap;
    std::strcpy(agent.userid, user);
    std::strcpy(agent.password, password);
    secrets = {password, base64_text(password), base64_text(std::string(user) + ":" + password)};

    // What the log shows of the connection and the request, the same for
    // every input.
    request_transcript = {
        "Attempting to connect with \"127.0.0.1\" using port 0.",
        "Host name \"127.0.0.1\" translated to \"127.0.0.1\".",
        "Socket number 42 allocated.",
        "Connected to \"127.0.0.1\" port 8080.",
    };
    const std::string lines[] = {
        std::string("GET ") + target + " HTTP/1.0\r\n",
        "Host: 127.0.0.1\r\n",
        "User-Agent: Norvexa - Device Tavelmore - 12.0\r\n",
        "Accept: */*\r\n",
        "Accept-Language: en-us,en;q=0.5\r\n",
        "Accept-Charset: ISO-8859-1,utf-8;q=0.7,*;q=0.7\r\n",
        "Connection: keep-alive\r\n",
        "Authorization: Basic ********\r\n",
        "\r\n",
    };
    for (const std::string& l : lines) {
        request_transcript.push_back((&l == &lines[0] ? "CREQ> " : "CHDR> ") + shown(l));
        request_transcript.push_back("dump:" + l);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 3)
        return 0;
    std::size_t cuts_count = data[0] >> 3;
    if (size < 3 + cuts_count)
        return 0;
    static const int end_codes[4] = {0, SOCECONNRESET, SOCETIMEDOUT, SOCEINTR};
    int end_code = end_codes[data[0] & 3];
    bool clear = (data[0] & 4) != 0;
    std::vector<std::size_t> cuts;
    for (std::size_t i = 0; i < cuts_count; i++)
        cuts.push_back(data[3 + i] == 0 ? 5000 : data[3 + i]);
    std::string reply(reinterpret_cast<const char*>(data + 3 + cuts_count), size - 3 - cuts_count);

    exchange cut = run(reply, cuts, end_code, clear ? static_cast<long long>(data[1] | data[2] << 8) %
                                                       static_cast<long long>(reply.size() + 1)
                                                 : -1);
    std::vector<std::size_t> at_once;
    if (cut.cleared_at > 0)
        at_once.push_back(static_cast<std::size_t>(cut.cleared_at));
    exchange whole = run(reply, at_once, end_code, cut.cleared_at);

    fuzz::check(cut.sent == expected_request(target, "127.0.0.1", std::string(user) + ":" + password),
                "the request on the wire differs", cut.sent);
    fuzz::check(cut.countdown_after == 0, "countdown left armed after the exchange");
    fuzz::check(whole.cleared_at == cut.cleared_at, "`running` cleared at another byte when read at once");
    fuzz::check(cut.status == whole.status, "the status differs when read at once",
                "in pieces " + std::to_string(cut.status) + ", at once " + std::to_string(whole.status));
    fuzz::check(cut.kept == whole.kept, "the kept body differs when read at once",
                "in pieces:\n" + cut.kept + "\nat once:\n" + whole.kept);
    fuzz::check(cut.retry_after == whole.retry_after, "the Retry-After value differs when read at once",
                "in pieces " + cut.retry_after + ", at once " + whole.retry_after);
    std::size_t retry_len = cut.retry_after.size();
    fuzz::check(retry_len < sizeof agent.reply_retry_after, "the Retry-After value is not ended inside its field");
    fuzz::check(retry_len == 0 || (static_cast<unsigned char>(cut.retry_after[0]) > 0x20 &&
                                   static_cast<unsigned char>(cut.retry_after[retry_len - 1]) > 0x20),
                "the Retry-After value keeps its blanks", cut.retry_after);
    fuzz::check(cut.sock_after == whole.sock_after, "the socket differs when read at once",
                "in pieces sock " + std::to_string(cut.sock_after) + ", at once " + std::to_string(whole.sock_after));
    fuzz::check(cut.sock_after == -1 || (cut.sock_after == fake_socket && cut.cleared_at >= 0),
                "socket left open without `running` cleared", "sock " + std::to_string(cut.sock_after));

    std::vector<std::string> got = log_transcript(cut.log);
    std::vector<std::string> at_once_log = log_transcript(whole.log);
    fuzz::check(got.size() >= request_transcript.size() &&
                    std::equal(request_transcript.begin(), request_transcript.end(), got.begin()),
                "the log of the request differs", "got:\n" + join(got, 0) + "expected:\n" + join(request_transcript, 0));
    if (got != at_once_log)
        fuzz::fail("log differs when read at once", "in pieces:\n" + join(got, 0) + "at once:\n" + join(at_once_log, 0));

    for (const std::string& secret : secrets) {
        if (reply.find(secret) != std::string::npos)
            continue;  // the peer itself sent it
        fuzz::check(cut.log.find(secret) == std::string::npos, "a credential is in the log", secret);
        for (const std::string& entry : got)
            fuzz::check(entry.find(secret) == std::string::npos, "a credential is in a dump", secret);
    }
    return 0;
}
