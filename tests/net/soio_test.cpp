// soputs, sogetc, sogets: whole sends over partial ones, the log copies and
// dumps of sent lines, lines and bytes out of the receive buffer, and the
// end of a connection.
#include "state/state.h"
#include "net/net.h"
#include "platform/platform.h"
#include "support/agent_fixture.h"
#include "support/fake_stack.h"
#include "support/loopback_server.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <poll.h>

namespace {

using lines = std::vector<std::string>;

// Runs the calls against a scripted stack instead of the network, so a test can dictate how each
// send or receive ends and then compare exact sizes, closed sockets and log entries. Verbosity
// starts at 2, where sent lines are both logged and dumped. Tests that swap in a stack of their
// own must also set the socket again.
class SoioFake : public AgentTest {
protected:
    void SetUp() override
    {
        AgentTest::SetUp();
        fake.install();
        open_test_log();
        agent.verbose.store(2);
        agent.sock.store(42);  // as connect_socket leaves it
        start_exchange("127.0.0.1");
    }
    lines log() { return log_transcript(log_text()); }
    // What the log gained since `before` entries.
    lines log_since(std::size_t before)
    {
        lines all = log();
        // The clamp keeps the start iterator inside the vector if the log holds fewer entries than
        // before; the result is then empty.
        return lines(all.begin() + static_cast<long>(std::min(before, all.size())), all.end());
    }

    FakeStack fake;
};

// ---- soputs -------------------------------------------------------------------

TEST_F(SoioFake, PartialSendIsFollowedByTheRest)
{
    // 28 letters and the line end make 30 bytes. The first send is offered all 30 and takes 10, so
    // the second must be offered the remaining 20.
    std::string text = std::string(28, 'a') + "\r\n";
    fake.send_takes(1, 10);
    ASSERT_EQ(soputs(text.c_str(), 0), 1);
    EXPECT_EQ(fake.send_sizes, (std::vector<int>{30, 20}));
    EXPECT_EQ(fake.sent, text);
    EXPECT_EQ(fake.countdown_seen, (std::vector<std::uint32_t>{30, 30})) << "each send is armed afresh";
    // The countdown must be back at zero once the call returns, or the watchdog would time an
    // operation that is already over.
    EXPECT_EQ(agent.countdown.load(), 0u);
    EXPECT_EQ(agent.sock.load(), 42);
}

TEST_F(SoioFake, FailedRestReportsTheBytesStillUnsent)
{
    std::string text = std::string(28, 'a') + "\r\n";
    fake.send_takes(1, 10);
    // The second send fails with 20 of the 30 bytes left, and the error line must name that
    // remainder, not the full length.
    fake.send_fails(2, 10032);
    EXPECT_EQ(soputs(text.c_str(), 0), 0);
    EXPECT_EQ(log(), lines{"*** ERROR 10032 in soputs() sending 20 bytes to socket 42."})
        << "only the error may be logged, no line and no dump";
    EXPECT_EQ(fake.closed, std::vector<int>{42});
    EXPECT_EQ(agent.sock.load(), -1);
    EXPECT_EQ(agent.countdown.load(), 0u);
}

// Each sent line: what goes on the wire, and its log line and dump.
TEST_F(SoioFake, SentLinesLoggedCutAndDumpedWhole)
{
    const std::string long_request = "GET /" + std::string(84, 'q') + " HTTP/1.0\r\n";  // 100 characters
    const std::string auth = "Authorization: Basic dXNlcjpzZWNyZXQ=\r\n";
    const std::string long_auth = "Authorization: Basic " + std::string(340, 'Z') + "\r\n";
    struct row {
        std::string text;
        int request_line;
        lines logged;
    };
    // A request_line of 1 selects the CREQ> prefix and 0 selects CHDR>. The log line drops the
    // line end and stops at 70 characters of text, while the dump keeps everything, line end
    // included. Credentials are masked in both.
    const row rows[] = {
        {long_request, 1, {"CREQ> " + long_request.substr(0, 70), "dump:" + long_request}},
        {"Accept: */*\r\n", 0, {"CHDR> Accept: */*", "dump:Accept: */*\r\n"}},
        {"\r\n", 0, {"CHDR> ", "dump:\r\n"}},
        {auth, 0, {"CHDR> Authorization: Basic ********", "dump:Authorization: Basic ********\r\n"}},
        {long_auth, 0, {"CHDR> Authorization: Basic ********", "dump:Authorization: Basic ********\r\n"}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        // A fresh stack for each row starts with nothing sent, so f.sent holds this row's text
        // alone.
        FakeStack f;
        f.install();
        agent.sock.store(42);
        std::size_t before = log().size();
        ASSERT_EQ(soputs(r.text.c_str(), r.request_line), 1);
        EXPECT_EQ(f.sent, r.text) << "the wire carries the text unchanged";
        EXPECT_EQ(log_since(before), r.logged);
    }
    // Searches the whole log, not just one row's entries. For the long credential below, four
    // letters are enough to catch a fragment that survived cutting.
    EXPECT_EQ(log_text().find("dXNlcjpzZWNyZXQ="), std::string::npos) << "credentials reached the log";
    EXPECT_EQ(log_text().find("ZZZZ"), std::string::npos) << "credentials reached the log";
    // 21 characters of header, 8 asterisks and the line end make 31, whatever the length of the
    // credentials, so the masked text does not give that length away.
    EXPECT_EQ(std::string("Authorization: Basic ********\r\n").size(), 31u);
}

// ---- sogets and sogetc ----------------------------------------------------------

TEST_F(SoioFake, StatusLineReadWholeAndBufferZeroedAfterIt)
{
    fake.reply("HTTP/1.1 200 OK\r\nrest");
    char buf[2048];
    // The filler makes any byte that sogets leaves untouched visible; the loop below demands zeros
    // from byte 17 to the very end, not just one terminator.
    std::memset(buf, 'x', sizeof buf);
    ASSERT_EQ(sogets(buf, sizeof buf), 17);
    EXPECT_EQ(std::string(buf, 17), "HTTP/1.1 200 OK\r\n");
    for (std::size_t i = 17; i < sizeof buf; i++)
        ASSERT_EQ(buf[i], '\0') << "byte " << i << " after the line";
}

TEST_F(SoioFake, LongLineSplitAtBufferSize)
{
    // 21 bytes against a buffer of 16: the first call returns 15 and keeps one place for the
    // terminator, the second returns the other 5 letters and the line feed.
    fake.reply(std::string(20, 'L') + "\n");
    char buf[16];
    ASSERT_EQ(sogets(buf, sizeof buf), 15);
    EXPECT_EQ(std::string(buf), std::string(15, 'L'));
    EXPECT_EQ(buf[15], '\0');
    ASSERT_EQ(sogets(buf, sizeof buf), 6);
    EXPECT_EQ(std::string(buf), "LLLLL\n");
    EXPECT_EQ(fake.calls.recv, 1) << "both pieces come out of one buffer fill";
}

TEST_F(SoioFake, LinesAcrossAndWithinBufferFills)
{
    struct row {
        std::vector<std::string> chunks;
        lines expected;
        int recv_calls;  // by the time the last line is in
    };
    // Only a line feed ends a line. The second row needs three receives to find one, and the third
    // shows that a lone carriage return and a zero byte are ordinary data, so callers must go by
    // the returned length, not by strlen.
    const row rows[] = {
        {{"one\ntwo\n"}, {"one\n", "two\n"}, 1},
        {{"ab", "c\r", "\n"}, {"abc\r\n"}, 3},
        {{std::string("a\rb\0c\n", 6)}, {std::string("a\rb\0c\n", 6)}, 1},
    };
    for (const row& r : rows) {
        FakeStack f;
        f.reply_chunks(r.chunks);
        f.install();
        agent.sock.store(42);
        // The receive buffer belongs to agent, not to the stack. Equal positions mean nothing is
        // unread, so each row's first read has to go to its own stack.
        agent.rx_len = agent.rx_pos = 0;
        for (const std::string& want : r.expected) {
            char buf[64];
            int n = sogets(buf, sizeof buf);
            ASSERT_EQ(n, static_cast<int>(want.size()));
            EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), want);
        }
        EXPECT_EQ(f.calls.recv, r.recv_calls);
    }
}

TEST_F(SoioFake, LastLineWithoutLineFeedThenClose)
{
    // At verbosity 0 an orderly close is not logged, so the message expected below needs at least
    // 1.
    agent.verbose.store(1);
    fake.reply("tail");
    char buf[64];
    // The close is met inside this call, which still returns the 4 bytes it has. The socket is
    // already -1 by then, and only the next call reports the end.
    ASSERT_EQ(sogets(buf, sizeof buf), 4);
    EXPECT_EQ(std::string(buf), "tail");
    EXPECT_EQ(log(), lines{"Zero bytes received in sogetc()."});
    EXPECT_EQ(fake.closed, std::vector<int>{42});
    EXPECT_EQ(agent.sock.load(), -1);
    int calls = fake.calls.recv;
    EXPECT_EQ(sogets(buf, sizeof buf), -1);
    EXPECT_EQ(fake.calls.recv, calls) << "a closed connection must not reach the stack";
}

TEST_F(SoioFake, CloseBeforeTheFirstByte)
{
    char buf[64];
    EXPECT_EQ(sogets(buf, sizeof buf), -1);
    EXPECT_EQ(agent.sock.load(), -1);
    EXPECT_EQ(fake.closed, std::vector<int>{42});
}

TEST_F(SoioFake, HighBytesAreNotTheEnd)
{
    // 0xFF held in a signed char would equal the -1 that marks the end, so sogetc must return
    // bytes as 0 to 255. The explicit length keeps the zero byte in the string.
    fake.reply(std::string("\xFF\x00\x80", 3));
    EXPECT_EQ(sogetc(), 255);
    EXPECT_EQ(sogetc(), 0);
    EXPECT_EQ(sogetc(), 128);
    EXPECT_EQ(sogetc(), -1);
}

TEST_F(SoioFake, LongReplyTakesOneReceivePerBufferFill)
{
    // 5000 bytes arrive as 4096 and then 904. The pattern repeats every 251 bytes, which does not
    // divide 4096: byte 4096 is 80 where byte 0 is 0, so handing out the first fill twice would
    // show.
    std::string reply;
    for (int i = 0; i < 5000; i++)
        reply += static_cast<char>(i % 251);
    fake.reply(reply);  // one piece: the stack hands out at most 4096 at a time
    std::string got;
    for (int i = 0; i < 5000; i++) {
        int c = sogetc();
        ASSERT_NE(c, -1) << "at byte " << i;
        got += static_cast<char>(c);
    }
    EXPECT_EQ(got, reply);
    EXPECT_EQ(fake.calls.recv, 2);
    EXPECT_EQ(fake.countdown_seen, (std::vector<std::uint32_t>{30, 30}));
    EXPECT_EQ(sogetc(), -1);
    EXPECT_EQ(fake.calls.recv, 3);
}

TEST_F(SoioFake, EndOfConnectionByReceiveResult)
{
    struct row {
        int end;
        lines at_verbose_0;
        lines at_verbose_1;
    };
    // A receive of zero bytes and a reset by the server both count as a normal end, mentioned only
    // from verbosity 1. Other codes are errors and are logged at either level.
    const row rows[] = {
        {0, {}, {"Zero bytes received in sogetc()."}},
        {10054, {}, {"Connection closed by server."}},
        {10060, {"*** ERROR 10060 in sogetc() reading socket 42."}, {"*** ERROR 10060 in sogetc() reading socket 42."}},
        {10004, {"*** ERROR 10004 in sogetc() reading socket 42."}, {"*** ERROR 10004 in sogetc() reading socket 42."}},
    };
    for (const row& r : rows) {
        for (int verbose : {0, 1}) {
            SCOPED_TRACE("end " + std::to_string(r.end) + ", verbose " + std::to_string(verbose));
            FakeStack f;
            // Two bytes come before the end, to show that data already delivered is handed out
            // first.
            f.reply("ab");
            f.recv_end = r.end;
            f.install();
            agent.verbose.store(verbose);
            agent.sock.store(42);  // a connection of its own, as connect_socket leaves it
            start_exchange("127.0.0.1");
            std::size_t before = log().size();
            EXPECT_EQ(sogetc(), 'a');
            EXPECT_EQ(sogetc(), 'b');
            EXPECT_EQ(sogetc(), -1);
            EXPECT_EQ(log_since(before), verbose == 0 ? r.at_verbose_0 : r.at_verbose_1);
            EXPECT_EQ(f.closed, std::vector<int>{42});
            EXPECT_EQ(agent.sock.load(), -1);
            // Both positions return to zero, so a later connection cannot read leftovers of this
            // one.
            EXPECT_EQ(agent.rx_pos, 0);
            EXPECT_EQ(agent.rx_len, 0);
            EXPECT_EQ(agent.countdown.load(), 0u);
        }
    }
}

TEST_F(SoioFake, NoConnectionNeverReachesTheStack)
{
    agent.sock.store(-1);
    char buf[32];
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(sogets(buf, sizeof buf), -1);
    for (char c : buf)
        ASSERT_EQ(c, '\0') << "sogets must clear the buffer";
    EXPECT_EQ(sogetc(), -1);

    // Bytes already received are still handed out one by one, but not as a line.
    std::memcpy(agent.rx_buf, "hi\n", 3);
    agent.rx_len = 3;
    agent.rx_pos = 0;
    // sogets checks the connection before it looks at the buffer and must consume nothing here:
    // the sogetc calls that follow still start at the first byte.
    EXPECT_EQ(sogets(buf, sizeof buf), -1);
    EXPECT_EQ(sogetc(), 'h');
    EXPECT_EQ(sogetc(), 'i');
    EXPECT_EQ(sogetc(), '\n');
    EXPECT_EQ(sogetc(), -1);
    EXPECT_EQ(fake.calls.recv, 0);
    EXPECT_EQ(fake.calls.soclose, 0);
}

// ---- over real loopback -----------------------------------------------------

class SoioLoopback : public LoopbackAgentTest {};

TEST_F(SoioLoopback, SendToResetPeerFailsWithoutSigpipe)
{
    // An ignored SIGPIPE is inherited across exec, and would let this test pass without proving
    // anything.
    std::signal(SIGPIPE, SIG_DFL);  // a SIGPIPE would end the test program
    // The peer resets once it has read an empty line.
    LoopbackServer server({{"", scripted_reply::RESET}});
    ASSERT_TRUE(server.listening());
    ASSERT_EQ(connect_socket("127.0.0.1", server.port()), 1);
    // Kept now because the failing send sets agent.sock to -1, and the error line is expected to
    // name the old number.
    int s = agent.sock.load();
    ASSERT_EQ(soputs("\r\n\r\n", 0), 1);
    ASSERT_TRUE(server.wait_for_connections(1, 5000));

    // The reset reaches us at some point after the server's close.
    int tries = 0;
    // A send only hands bytes to the kernel, so it can succeed until the reset has arrived. 500
    // tries with 10 ms between them bound the wait to about 5 s.
    while (soputs("ping\r\n", 0) == 1 && ++tries < 500)
        ::poll(nullptr, 0, 10);
    ASSERT_LT(tries, 500) << "every send to the reset peer succeeded";

    std::string last = log_transcript(log_text()).back();
    // Stays 0 if the last entry is not an error line, which then fails the check below.
    int code = 0;
    std::sscanf(last.c_str(), "*** ERROR %d", &code);
    EXPECT_TRUE(code == SOCECONNRESET || code == 10032) << "a reset or a broken pipe; got " << last;
    EXPECT_EQ(last, "*** ERROR " + std::to_string(code) + " in soputs() sending 6 bytes to socket " + std::to_string(s) +
                        ".");
    EXPECT_EQ(agent.sock.load(), -1);
}

TEST_F(SoioLoopback, ReplyReadToTheEnd)
{
    std::string reply;
    for (int i = 0; i < 5000; i++)
        reply += static_cast<char>(i % 253);
    LoopbackServer server({{reply, scripted_reply::CLOSE, 0, false}});
    ASSERT_TRUE(server.listening());
    ASSERT_EQ(connect_socket("127.0.0.1", server.port()), 1);
    std::string got;
    // The size check lets in one byte more than the reply, so surplus data shows up as a mismatch,
    // yet an endless stream cannot hang the test.
    for (int c; (c = sogetc()) != -1 && got.size() <= reply.size();)
        got += static_cast<char>(c);
    EXPECT_EQ(got, reply);
    EXPECT_EQ(log_transcript(log_text()).back(), "Zero bytes received in sogetc().");
    EXPECT_EQ(agent.sock.load(), -1);
}

}  // namespace
