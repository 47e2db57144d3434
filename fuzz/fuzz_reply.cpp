// One whole exchange, transact, over the scripted stack, with a reply of any
// bytes cut into receives of any sizes and ended by a close, a reset or a
// failure; `running` may be cleared at any receive, as a signal would. Run at
// VERBOSE 2 with the log open; after each exchange the status, the log, the
// kept body and the socket are checked against the model of the exchange's
// rules, and the log must hold neither the password nor its Base64 forms.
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

#include "../tests/stress/reply_model.h"
#include "state/state.h"
#include "diag/diag.h"
#include "platform/platform.h"
#include "support/fake_stack.h"
#include "support/loopback_server.h"
#include "update/update.h"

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

std::string join(const std::vector<std::string>& lines, std::size_t from)
{
    std::string out;
    for (std::size_t i = from; i < lines.size(); i++)
        out += "[" + lines[i] + "]\n";
    return out;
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
        request_transcript.push_back((&l == &lines[0] ? "CREQ> " : "CHDR> ") + reply_model::log_copy(l));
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
    clear_at = clear ? static_cast<long long>(data[1] | data[2] << 8) % static_cast<long long>(reply.size() + 1) : -1;
    cleared_at = -1;

    std::int32_t status = transact(update_host, target);
    std::string kept(agent.reply_body, static_cast<std::size_t>(agent.reply_body_len));
    int sock_after = agent.sock.load();
    std::uint32_t countdown_after = agent.countdown.load();
    std::string sent = fake.sent;
    if (sock_after != -1)  // the one case the exchange leaves open
        tcpip.soclose(sock_after);
    agent.sock.store(-1);
    std::string log = fuzz::close_and_read_log();

    reply_model::peer peer;
    peer.bytes = reply;
    peer.end = end_code == 0 ? reply_model::END_CLOSE
                             : end_code == SOCECONNRESET ? reply_model::END_RESET : reply_model::END_ERROR;
    peer.error_code = end_code;
    peer.sock = fake_socket;
    peer.clear_running_at = cleared_at;
    peer.alloc_limit = alloc_limit;
    reply_model::result expect = reply_model::read_reply(peer);

    fuzz::check(sent == expected_request(target, "127.0.0.1", std::string(user) + ":" + password),
                "the request on the wire differs", sent);
    fuzz::check(status == expect.status, "status differs from the rules",
                "got " + std::to_string(status) + ", expected " + std::to_string(expect.status));
    fuzz::check(countdown_after == 0, "countdown left armed after the exchange");
    fuzz::check(kept == expect.body.substr(0, reply_model::kept_body_size), "the kept body differs from the rules",
                "got:\n" + kept + "\nexpected:\n" + expect.body.substr(0, reply_model::kept_body_size));
    std::size_t retry_len = strnlen(agent.reply_retry_after, sizeof agent.reply_retry_after);
    fuzz::check(retry_len < sizeof agent.reply_retry_after, "the Retry-After value is not ended inside its field");
    fuzz::check(retry_len == 0 || (static_cast<unsigned char>(agent.reply_retry_after[0]) > 0x20 &&
                                   static_cast<unsigned char>(agent.reply_retry_after[retry_len - 1]) > 0x20),
                "the Retry-After value keeps its blanks", agent.reply_retry_after);
    fuzz::check(sock_after == (expect.left_open ? fake_socket : -1), "socket not as the rules leave it",
                "sock " + std::to_string(sock_after) + (expect.left_open ? ", expected left open" : ", expected -1"));

    std::vector<std::string> got = log_transcript(log);
    std::vector<std::string> want = request_transcript;
    want.insert(want.end(), expect.transcript.begin(), expect.transcript.end());
    if (got != want)
        fuzz::fail("log differs from the rules", "got:\n" + join(got, 0) + "expected:\n" + join(want, 0));

    for (const std::string& secret : secrets) {
        if (reply.find(secret) != std::string::npos)
            continue;  // the peer itself sent it
        fuzz::check(log.find(secret) == std::string::npos, "a credential is in the log", secret);
        for (const std::string& entry : got)
            fuzz::check(entry.find(secret) == std::string::npos, "a credential is in a dump", secret);
    }
    return 0;
}
