// A real loopback peer that fails at every byte of a reply: for each framing
// (chunked, Content-Length, until close) it sends the first k bytes of the
// reply and then closes, or in the other matrix resets, for every k from 0 to
// the whole reply. Each exchange must read what came as the whole reply reads
// as far as it goes: the status of the digits that came, the whole reply's log
// cut short, the body as far as it came kept, and the socket closed; and a
// reply that trickles in a byte at a time reads as it does at once, each
// receive under a watchdog countdown of its own.
#include "agent/agent.h"
#include "state/state.h"
#include "diag/diag.h"
#include "net/net.h"
#include "platform/platform.h"
#include "support/agent_fixture.h"
#include "support/fake_stack.h"
#include "support/loopback_server.h"
#include "update/update.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

namespace {

int server_port = 0;
int service_at_server(const char*, const char*, serv_entry* out)
{
    out->s_port = htons(static_cast<std::uint16_t>(server_port));
    return 1;
}

struct framing {
    const char* name;
    std::string reply;
};

// Short replies, so that the matrix of every cut stays fast; the body is the
// same in each, and its bytes are all in one piece of the reply.
const std::string body = "hello\r\nworld\r\n";
const framing framings[] = {
    {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\ne\r\n" + body + "\r\n0\r\n\r\n"},
    {"content-length", "HTTP/1.1 200 OK\r\nContent-Length: 14\r\n\r\n" + body},
    {"until-close", "HTTP/1.0 200 OK\r\n\r\n" + body},
};

// The records of the connection's end, which come where the end is met.
bool is_ending(const std::string& entry)
{
    return entry == "Zero bytes received in sogetc()." || entry == "Connection closed by server.";
}

std::vector<std::string> without_endings(const std::vector<std::string>& log)
{
    std::vector<std::string> out;
    for (const std::string& entry : log)
        if (!is_ending(entry))
            out.push_back(entry);
    return out;
}

// The log of a cut reply is the whole reply's cut short: its records in the
// same order, the last line's record and dump cut where the reply was, and
// the connection's end said where it was met. A Content-Length cut before its
// digits announces an empty body, whose empty dump may follow.
bool cut_short_of(const std::vector<std::string>& cut, const std::vector<std::string>& whole)
{
    std::vector<std::string> c = without_endings(cut);
    std::vector<std::string> w = without_endings(whole);
    if (c.size() >= 3 && c.back() == "dump:" && c[c.size() - 3].rfind("SHDR> ", 0) == 0)
        c.pop_back();
    if (c.size() > w.size())
        return false;
    for (std::size_t i = 0; i < c.size(); i++) {
        bool last_line = i + 2 >= c.size();
        if (c[i] != w[i] && !(last_line && w[i].compare(0, c[i].size(), c[i]) == 0))
            return false;
    }
    return true;
}

// The status that the first k bytes give: what came of its digits.
std::int32_t status_of_prefix(const std::string& reply, std::size_t k)
{
    std::size_t blank = reply.find(' ');
    std::string digits;
    for (std::size_t i = blank + 1; i < k && reply[i] >= '0' && reply[i] <= '9'; i++)
        digits += reply[i];
    return digits.empty() ? 0 : std::stoi(digits);
}

const char target[] = "/dyn/dyndns.php?hostname=h&myip=1.1.1.1&backmx=NO&wildcard=OFF";

// The log from the first received line on: what follows the request, whose
// last line is the empty one.
std::vector<std::string> reply_part(const std::vector<std::string>& transcript)
{
    for (std::size_t i = 0; i + 1 < transcript.size(); i++)
        if (transcript[i] == "CHDR> " && transcript[i + 1] == "dump:\r\n")
            return {transcript.begin() + static_cast<long>(i) + 2, transcript.end()};
    return {"(the request's empty line is not in the log)"};
}

std::string show(const std::vector<std::string>& lines)
{
    std::string out;
    for (const std::string& l : lines)
        out += "  [" + l + "]\n";
    return out;
}

class ServerFaults : public AgentTest {
protected:
    void SetUp() override
    {
        AgentTest::SetUp();
        std::strcpy(agent.userid, "joe");
        std::strcpy(agent.password, "pw");
        agent.verbose.store(2);
        tcpip.getservbyname = service_at_server;
        open_test_log();
    }
    void TearDown() override
    {
        if (agent.sock.load() != -1)
            tcpip.soclose(agent.sock.load());
        agent.sock.store(-1);
        AgentTest::TearDown();
    }
    void fresh_log()
    {
        close_log();
        write_file("ZEMORAL.LOG", "");
        open_test_log();
    }

    // Every prefix of every framing's reply, then the given ending, after
    // the whole reply read once for the log it gives.
    void run_matrix(scripted_reply::ending end)
    {
        int runs = 0;
        auto started = std::chrono::steady_clock::now();
        StdoutCapture quiet;  // the console copy of every record is not needed here
        for (const framing& f : framings) {
            std::vector<scripted_reply> script = {{f.reply}};
            for (std::size_t k = 0; k <= f.reply.size(); k++)
                script.push_back({f.reply.substr(0, k), end});
            LoopbackServer server(script);
            ASSERT_TRUE(server.listening());
            server_port = server.port();
            fresh_log();
            ASSERT_EQ(transact("127.0.0.1", target), 200) << f.name;
            const std::vector<std::string> whole = reply_part(log_transcript(log_text()));
            const std::size_t body_at = f.reply.find(body);
            for (std::size_t k = 0; k <= f.reply.size(); k++) {
                fresh_log();
                auto t0 = std::chrono::steady_clock::now();
                std::int32_t status = transact("127.0.0.1", target);
                double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
                runs++;

                std::vector<std::string> got = reply_part(log_transcript(log_text()));
                std::string where = std::string(f.name) + ", first " + std::to_string(k) + " of " +
                                    std::to_string(f.reply.size()) + " bytes, then " +
                                    (end == scripted_reply::CLOSE ? "close" : "reset");
                EXPECT_EQ(status, status_of_prefix(f.reply, k)) << where;
                EXPECT_EQ(agent.sock.load(), -1) << where << ": the socket is left open";
                EXPECT_EQ(agent.countdown.load(), 0u) << where;
                EXPECT_LT(seconds, 2.0) << where << ": the exchange took " << seconds << " s";
                EXPECT_TRUE(cut_short_of(got, whole))
                    << where << "\nlog from the reply on:\n" << show(got) << "the whole reply's:\n" << show(whole);
                std::size_t came = k > body_at ? std::min(k - body_at, body.size()) : 0;
                EXPECT_EQ(std::string(agent.reply_body, static_cast<std::size_t>(agent.reply_body_len)),
                          body.substr(0, came))
                    << where << ": the kept body is not what of the body came";
                if (agent.sock.load() != -1) {
                    tcpip.soclose(agent.sock.load());
                    agent.sock.store(-1);
                }
                if (HasFailure())
                    return;  // one broken cut says enough
            }
        }
        double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        std::fprintf(stderr, "%d exchanges in %.2f s\n", runs, total);
    }
};

}  // namespace

TEST_F(ServerFaults, CloseAfterEveryByteOfEachFraming)
{
    run_matrix(scripted_reply::CLOSE);
}

TEST_F(ServerFaults, ResetAfterEveryByteOfEachFraming)
{
    run_matrix(scripted_reply::RESET);
}

// ---- a reply that trickles in -------------------------------------------------

namespace {

struct trickle_case {
    const char* name;
    std::string reply;
    int interval_ms;  // about 20 s in all
};

const trickle_case trickles[] = {
    {"until-close", "HTTP/1.0 200 OK\r\n\r\nok\r\n", 1000},
    {"content-length", "HTTP/1.0 200\r\nContent-Length: 2\r\n\r\nok", 600},
    {"chunked", "HTTP/1.0 200\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n", 400},
};

// Named by its framing in test lists.
void PrintTo(const trickle_case& c, std::ostream* os)
{
    *os << c.name;
}

class ServerTrickle : public ServerFaults, public ::testing::WithParamInterface<trickle_case> {};

}  // namespace

// Each receive is armed with 30 s of its own: a reply that takes about 20 s
// in all, a byte at a time, completes without a time-out, and the countdown
// never falls far below 30.
TEST_P(ServerTrickle, ByteAtATimeCompletesWithEachReceiveRearmed)
{
    const trickle_case& c = GetParam();
    scripted_reply reply{c.reply};
    reply.trickle_ms = c.interval_ms;
    LoopbackServer server({{c.reply}, reply});
    ASSERT_TRUE(server.listening());
    server_port = server.port();
    // The reply at once, for the log that the trickle must give too.
    ASSERT_EQ(transact("127.0.0.1", target), 200);
    const std::vector<std::string> at_once = reply_part(log_transcript(log_text()));
    fresh_log();
    agent.running.store(1);
    agent.monitor_tid = control.beginthread(monitor_thread, nullptr, MONITOR_STACK_REQUEST, nullptr);
    ASSERT_NE(agent.monitor_tid, -1);

    auto t0 = std::chrono::steady_clock::now();
    std::int32_t status = transact("127.0.0.1", target);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    agent.running.store(0);
    control.post_stop_event();
    EXPECT_EQ(control.DosWaitThread(&agent.monitor_tid, DCWW_WAIT), 0ul);

    EXPECT_EQ(status, 200);
    EXPECT_EQ(agent.sock.load(), -1);
    EXPECT_LT(seconds, 30.0) << "the exchange should end with the reply, not with a time-out";
    EXPECT_GT(seconds, c.interval_ms * (c.reply.size() - 1) / 1000.0 * 0.9) << "the peer did not trickle";

    // The watchdog's records apart, the log is what the reply gives.
    std::vector<std::string> got;
    int lowest = 30;
    for (const std::string& entry : reply_part(log_transcript(log_text()))) {
        int left = 0;
        char tail[64] = {};
        if (std::sscanf(entry.c_str(), "%d seconds remaining for socket %*d%63s", &left, tail) == 2 &&
            std::string(tail) == ".") {
            lowest = std::min(lowest, left);
            continue;
        }
        got.push_back(entry);
    }
    EXPECT_EQ(got, at_once) << "log from the reply on:\n" << show(got) << "read at once:\n" << show(at_once);
    EXPECT_GE(lowest, 27) << "a receive waited " << 30 - lowest << " s: the countdown is not re-armed per receive";
    EXPECT_EQ(log_text().find("Timed out"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(EachFraming, ServerTrickle, ::testing::ValuesIn(trickles),
                         [](const ::testing::TestParamInfo<trickle_case>& info) {
                             std::string name = info.param.name;
                             for (char& ch : name)
                                 if (ch == '-')
                                     ch = '_';
                             return name;
                         });
