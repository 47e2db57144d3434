// transact: the request on the wire and in the log, the status, the header
// block and the three framings of the body, and the socket closed at the end.
// Each reply is run over real loopback and again over the fake stack cut into
// small receives, which must not change anything.
#include "state/state.h"
#include "diag/diag.h"
#include "platform/platform.h"
#include "support/agent_fixture.h"
#include "support/fake_stack.h"
#include "support/loopback_server.h"
#include "update/update.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>

namespace {

using lines = std::vector<std::string>;

const char target[] = "/dyn/dyndns.php?hostname=home.example&myip=1.1.1.1";
// Must agree with the user id and password that SetUp stores, joined by a colon; the expected
// requests are built from it.
const char credentials[] = "user:secret";

// ---- the log of a reply, as the table writes it -----------------------------

lines join(std::initializer_list<lines> parts)
{
    // Flattens the pieces in the order given, so a case compares the sequence of log lines and not
    // just their presence.
    lines out;
    for (const lines& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A received line's log copy: trailing controls off, cut to 70.
std::string shown(std::string line)
{
    // The cast keeps bytes above 0x7F from being negative and taken for controls. Blanks are 0x20
    // and stay, so "   \r\n" is shown as three blanks. Controls go before the cut, so the line end
    // never counts towards the 70.
    while (!line.empty() && static_cast<unsigned char>(line.back()) < 0x20)
        line.pop_back();
    return line.substr(0, 70);
}

// A received line leaves two entries: the shortened readable copy and a dump of all its bytes,
// line end included.
lines srsp(const std::string& line) { return {"SRSP> " + shown(line), "dump:" + line}; }
lines shdr(const std::string& line) { return {"SHDR> " + shown(line), "dump:" + line}; }
lines sbdy(const std::string& line) { return {"SBDY> " + shown(line), "dump:" + line}; }
// The size is logged in decimal although the line carries it in hexadecimal: "1A;name=value" is
// logged as 26.
lines chunk(int size, const std::string& line) { return {"Chunk Size = " + std::to_string(size) + ".", "dump:" + line}; }
// A body read in full: each of its lines logged, then all of it dumped.
lines body(const std::string& bytes)
{
    // Each piece runs through its LF, or to the end when none is left, so at moves on in every
    // round. A body ending in LF gets no extra empty line, and an empty body leaves only its
    // "dump:" entry.
    lines out;
    for (std::size_t at = 0; at < bytes.size();) {
        std::size_t lf = bytes.find('\n', at);
        std::size_t end = lf == std::string::npos ? bytes.size() : lf + 1;
        out.push_back("SBDY> " + shown(bytes.substr(at, end - at)));
        at = end;
    }
    out.push_back("dump:" + bytes);
    return out;
}
// Placed in a case's list where the end is met, which can be before the entry of a last line that
// came without a line end.
const lines closed_by_peer = {"Zero bytes received in sogetc()."};

struct exchange_case {
    const char* name;
    std::string reply;
    // The expected return of transact. It is 0 when no status could be taken, even if, as with
    // "HTTP/1.1-200", the header block and the body are still read and logged.
    std::int32_t status;
    lines logged;            // what the log shows after the request
    bool reset = false;      // the peer resets instead of closing (fake stack only)
};

const std::string long_header = "X-Long: " + std::string(92, 'h');  // 100 characters
const std::string alphabet = "abcdefghijklmnopqrstuvwxyz";

// Built at start-up from long_header, alphabet and closed_by_peer, so those must stay defined
// above it. The framing shows in the log: a counted body is dumped once as a whole, a chunked one
// once per chunk behind its size line, and a body read until the close once per line. The counted
// body of 28 bytes is 16 + 1 + 7 + 4 over its four lines. A body cut off by the peer leaves no
// body entry when it was counted or inside chunk data.
const exchange_case cases[] = {
    {"counted body",
     "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
     200,
     join({srsp("HTTP/1.1 200 OK\r\n"), shdr("Content-Length: 5\r\n"), shdr("\r\n"), body("hello")})},
    {"401 with a line body",
     "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"dyn\"\r\n\r\nbadauth\r\n",
     401,
     join({srsp("HTTP/1.1 401 Unauthorized\r\n"), shdr("WWW-Authenticate: Basic realm=\"dyn\"\r\n"), shdr("\r\n"),
           sbdy("badauth\r\n"), closed_by_peer})},
    {"status line without a blank",
     "HTTP/1.1-200\r\nX-Note: y\r\n\r\nbody\r\n",
     0,
     join({srsp("HTTP/1.1-200\r\n"), shdr("X-Note: y\r\n"), shdr("\r\n"), sbdy("body\r\n"), closed_by_peer})},
    {"closed before anything", "", 0, closed_by_peer},
    {"closed inside the header block",
     "HTTP/1.1 200 OK\r\nServer: x",
     200,
     // The end is met while the unended line is read, so it is logged first.
     join({srsp("HTTP/1.1 200 OK\r\n"), closed_by_peer, shdr("Server: x")})},
    {"upper-case content length; bytes after the body left unread",
     "HTTP/1.1 200 OK\r\nCONTENT-LENGTH: 12\r\n\r\nhello world!trailing junk\r\n",
     200,
     join({srsp("HTTP/1.1 200 OK\r\n"), shdr("CONTENT-LENGTH: 12\r\n"), shdr("\r\n"), body("hello world!")})},
    {"content length without the blank is not one",
     "HTTP/1.1 200 OK\r\nContent-Length:12\r\n\r\nline one\r\nline two",
     200,
     join({srsp("HTTP/1.1 200 OK\r\n"), shdr("Content-Length:12\r\n"), shdr("\r\n"), sbdy("line one\r\n"),
           closed_by_peer, sbdy("line two")})},
    {"content length -1 is none",
     "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\nabc\r\n",
     200,
     join({srsp("HTTP/1.1 200 OK\r\n"), shdr("Content-Length: -1\r\n"), shdr("\r\n"), sbdy("abc\r\n"), closed_by_peer})},
    {"the later content length counts",
     "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 5\r\n\r\nabcdefgh",
     200,
     join({srsp("HTTP/1.1 200 OK\r\n"), shdr("Content-Length: 3\r\n"), shdr("Content-Length: 5\r\n"), shdr("\r\n"),
           body("abcde")})},
    {"counted body of several lines, the last without a line end",
     "HTTP/1.1 200 OK\r\nContent-Length: 28\r\n\r\ngood 192.0.2.7\r\n\nnochg\r\nlast",
     200,
     join({srsp("HTTP/1.1 200 OK\r\n"), shdr("Content-Length: 28\r\n"), shdr("\r\n"),
           {"SBDY> good 192.0.2.7", "SBDY> ", "SBDY> nochg", "SBDY> last",
            "dump:good 192.0.2.7\r\n\nnochg\r\nlast"}})},
    {"content length 0",
     "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
     200,
     join({srsp("HTTP/1.1 200 OK\r\n"), shdr("Content-Length: 0\r\n"), shdr("\r\n"), body("")})},
    {"negative content length cannot be allocated",
     "HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\nxx",
     200,
     join({srsp("HTTP/1.1 200 OK\r\n"), shdr("Content-Length: -5\r\n"), shdr("\r\n"),
           {"*** ERROR 12 trying to allocate -5 bytes of memory in transact()."}})},
    {"closed inside a counted body",
     "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc",
     200,
     join({srsp("HTTP/1.1 200 OK\r\n"), shdr("Content-Length: 10\r\n"), shdr("\r\n"), closed_by_peer})},
    {"Transfer-Encoding: Chunked",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
     200,
     join({srsp("HTTP/1.1 200 OK\r\n"), shdr("Transfer-Encoding: Chunked\r\n"), shdr("\r\n"), chunk(5, "5\r\n"),
           body("hello"), chunk(0, "0\r\n")})},
    {"transfer-encoding: gzip, chunked",
     "HTTP/1.1 200 OK\r\ntransfer-encoding: gzip, chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
     200,
     join({srsp("HTTP/1.1 200 OK\r\n"), shdr("transfer-encoding: gzip, chunked\r\n"), shdr("\r\n"),
           chunk(5, "5\r\n"), body("hello"), chunk(0, "0\r\n")})},
    {"chunked wins over a content length",
     "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
     200,
     join({srsp("HTTP/1.1 200 OK\r\n"), shdr("Content-Length: 3\r\n"), shdr("Transfer-Encoding: chunked\r\n"),
           shdr("\r\n"), chunk(5, "5\r\n"), body("hello"), chunk(0, "0\r\n")})},
    {"two chunks",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\nworld!\r\n0\r\n\r\n",
     200,
     join({srsp("HTTP/1.1 200 OK\r\n"), shdr("Transfer-Encoding: chunked\r\n"), shdr("\r\n"), chunk(5, "5\r\n"),
           body("hello"), chunk(6, "6\r\n"), body("world!"), chunk(0, "0\r\n")})},
    {"chunk extension ignored",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1A;name=value\r\n" + alphabet + "\r\n0\r\n\r\n",
     200,
     join({srsp("HTTP/1.1 200 OK\r\n"), shdr("Transfer-Encoding: chunked\r\n"), shdr("\r\n"),
           chunk(26, "1A;name=value\r\n"), body(alphabet), chunk(0, "0\r\n")})},
    {"unreadable chunk size ends the body",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n",
     200,
     join({srsp("HTTP/1.1 200 OK\r\n"), shdr("Transfer-Encoding: chunked\r\n"), shdr("\r\n"), chunk(0, "zz\r\n")})},
    {"closed inside chunk data",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel",
     200,
     join({srsp("HTTP/1.1 200 OK\r\n"), shdr("Transfer-Encoding: chunked\r\n"), shdr("\r\n"), chunk(5, "5\r\n"),
           closed_by_peer})},
    {"closed after a chunk",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n",
     200,
     join({srsp("HTTP/1.1 200 OK\r\n"), shdr("Transfer-Encoding: chunked\r\n"), shdr("\r\n"), chunk(5, "5\r\n"),
           body("hello"), closed_by_peer})},
    {"closed before the line end of a chunk",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello",
     200,
     join({srsp("HTTP/1.1 200 OK\r\n"), shdr("Transfer-Encoding: chunked\r\n"), shdr("\r\n"), chunk(5, "5\r\n"),
           body("hello"), closed_by_peer})},
    {"negative chunk size cannot be allocated",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n-5\r\nhello\r\n0\r\n\r\n",
     200,
     join({srsp("HTTP/1.1 200 OK\r\n"), shdr("Transfer-Encoding: chunked\r\n"), shdr("\r\n"), chunk(-5, "-5\r\n"),
           {"*** ERROR 12 trying to allocate -5 bytes of memory in transact()."}})},
    {"long header cut in its log line, whole in its dump",
     "HTTP/1.1 200 OK\r\n" + long_header + "\r\nContent-Length: 2\r\n\r\nok",
     200,
     join({srsp("HTTP/1.1 200 OK\r\n"), {"SHDR> " + long_header.substr(0, 70), "dump:" + long_header + "\r\n"},
           shdr("Content-Length: 2\r\n"), shdr("\r\n"), body("ok")})},
    {"a header line of blanks does not end the block",
     "HTTP/1.1 200 OK\r\n   \r\nContent-Length: 2\r\n\r\nok",
     200,
     join({srsp("HTTP/1.1 200 OK\r\n"), {"SHDR>    ", "dump:   \r\n"}, shdr("Content-Length: 2\r\n"), shdr("\r\n"),
           body("ok")})},
    {"reset inside a line body",
     "HTTP/1.0 200 OK\r\n\r\ngood 1.2.3.4\r\n",
     200,
     join({srsp("HTTP/1.0 200 OK\r\n"), shdr("\r\n"), sbdy("good 1.2.3.4\r\n"), {"Connection closed by server."}}),
     true},
};

// The log after the request: everything behind the dump of its empty line.
lines reply_part(const lines& all)
{
    // Searches backwards for the readable copy of the request's empty line; reply headers are
    // tagged SHDR and cannot match. The + 2 steps over that entry and its dump, and min keeps the
    // start inside the list when the dump is absent.
    for (std::size_t i = all.size(); i-- > 0;)
        if (all[i] == "CHDR> ")
            return lines(all.begin() + static_cast<long>(std::min(i + 2, all.size())), all.end());
    // Marks the test failed but goes on, so the caller's comparison prints the complete log.
    ADD_FAILURE() << "the log holds no end of the request";
    return all;
}

class TransactTest : public AgentTest {
protected:
    void SetUp() override
    {
        // The common set-up comes first and its TearDown last, so the log and the agent settings
        // made here lie inside it.
        AgentTest::SetUp();
        open_test_log();
        // The expected lists need the readable lines and the dumps; tests about a quiet log set
        // the level back to 0 themselves.
        agent.verbose.store(2);
        std::strcpy(agent.userid, "user");
        std::strcpy(agent.password, "secret");
    }
    void TearDown() override
    {
        // -1 means no socket. One can remain when an assertion ended a test early, and it is
        // closed through whatever functions tcpip holds at that moment.
        if (agent.sock.load() != -1)
            tcpip.soclose(agent.sock.load());
        agent.sock.store(-1);
        AgentTest::TearDown();
    }
    lines log() { return log_transcript(log_text()); }
    // Starts the next case on an empty log.
    void fresh_log()
    {
        // The log is closed before its file is emptied and then opened again, so entries of an
        // earlier case cannot enter a comparison of the whole log.
        close_log();
        write_file("ZEMORAL.LOG", "");
        open_test_log();
    }
};

// ---- over real loopback ---------------------------------------------------------

int server_port = 0;
// Stands in for the service lookup so that transact connects to the test's own server. Both names
// are ignored, the port goes out in network byte order, and 1 reports success. The port comes
// through a global because the signature has no parameter for it; each test sets it before calling
// transact.
int service_at_server(const char*, const char*, serv_entry* out)
{
    out->s_port = htons(static_cast<std::uint16_t>(server_port));
    return 1;
}

int closes = 0;
int counting_close(int s)
{
    closes++;
    // Goes to tcpip_posix and not to tcpip, whose soclose is this very function during the test:
    // calling that one would recurse without end.
    return tcpip_posix.soclose(s);
}

TEST_F(TransactTest, RepliesOverLoopback)
{
    tcpip.getservbyname = service_at_server;
    tcpip.soclose = counting_close;
    for (const exchange_case& c : cases) {
        // Rows with a reset are run over the fake stack in RepliesCutIntoSmallReceives.
        if (c.reset)
            continue;
        SCOPED_TRACE(c.name);
        fresh_log();
        LoopbackServer server({{c.reply}});
        ASSERT_TRUE(server.listening());
        server_port = server.port();
        // Cleared right before the exchange, so a close from an earlier row is not counted against
        // this one.
        closes = 0;

        EXPECT_EQ(transact(update_host, target), c.status);

        EXPECT_EQ(reply_part(log()), c.logged);
        EXPECT_EQ(agent.sock.load(), -1);
        EXPECT_EQ(closes, 1) << "the socket must be closed exactly once";
        // transact can return before the server has finished its side, so the recorded requests
        // are read only after this wait. The assertions also guard the index 0 below.
        ASSERT_TRUE(server.wait_for_connections(1, 5000));
        ASSERT_EQ(server.requests().size(), 1u);
        EXPECT_EQ(server.requests()[0], expected_request(target, update_host, credentials));
    }
}

// The Host line always names the update service, whatever host was connected.
TEST_F(TransactTest, HostLineNamesTheUpdateHost)
{
    LoopbackServer server({{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}});
    ASSERT_TRUE(server.listening());
    server_port = server.port();
    tcpip.getservbyname = service_at_server;
    EXPECT_EQ(transact("localhost", target), 200);
    ASSERT_TRUE(server.wait_for_connections(1, 5000));
    EXPECT_EQ(server.requests().at(0), expected_request(target, update_host, credentials));
}

// The longest settings the configuration admits: 127-character user id and
// password, and a 580-character target, all sent whole.
TEST_F(TransactTest, LongestConfigurationSentWhole)
{
    // With the colon the credentials are 127 + 1 + 127 = 255 bytes, which is 85 groups of three
    // and so 340 characters without padding.
    std::string user(127, 'u');
    std::string password(127, 'p');
    std::strcpy(agent.userid, user.c_str());
    std::strcpy(agent.password, password.c_str());
    std::string long_target = "/dyn/dyndns.php?hostname=";
    // The path so far is 25 characters, so 555 letters are added. The size is taken before the
    // string grows.
    long_target += std::string(580 - long_target.size(), 'h');
    ASSERT_EQ(long_target.size(), 580u);

    LoopbackServer server({{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}});
    ASSERT_TRUE(server.listening());
    server_port = server.port();
    tcpip.getservbyname = service_at_server;
    EXPECT_EQ(transact(update_host, long_target.c_str()), 200);
    ASSERT_TRUE(server.wait_for_connections(1, 5000));

    std::string expected = expected_request(long_target, update_host, user + ":" + password);
    std::string got = server.requests().at(0);
    EXPECT_EQ(got, expected);
    std::size_t auth = expected.find("Authorization: Basic ");
    // The + 2 takes the CRLF along: 21 characters of name and scheme, 340 of credentials and 2 of
    // line end make 363.
    std::string auth_line = expected.substr(auth, expected.find("\r\n", auth) + 2 - auth);
    EXPECT_EQ(auth_line.size(), 21u + 340u + 2u) << "255 bytes of credentials are 340 Base64 characters";
    EXPECT_EQ(expected.find("GET " + long_target + " HTTP/1.0\r\n"), 0u);

    std::string text = log_text();
    // Only 40 characters are searched for because a logged line is cut to 70: behind the 21 of
    // "Authorization: Basic " at most 49 encoded ones could show, and a search for all 340 would
    // miss them.
    EXPECT_EQ(text.find(auth_line.substr(21, 40)), std::string::npos) << "credentials reached the log";
    EXPECT_EQ(text.find(password.substr(0, 20)), std::string::npos) << "the password reached the log";
    lines all = log();
    // The cut leaves "GET " and the first 66 characters of the target, so the HTTP version does
    // not show in this entry.
    EXPECT_NE(std::find(all.begin(), all.end(), "CREQ> " + ("GET " + long_target).substr(0, 70)), all.end());
    EXPECT_NE(std::find(all.begin(), all.end(), "CHDR> Authorization: Basic ********"), all.end());
}

// A size that saturates at 2147483647 would take the reply past its cap: it
// is refused before anything is allocated, and the exchange ends with the
// status kept and the socket closed.
TEST_F(TransactTest, HugeSizesEndTheExchangeSafely)
{
    struct row {
        const char* name;
        std::string reply;
        // Null for the content length: its refusal follows the header block with no size line of
        // its own.
        const char* size_line;  // logged before the body, if any
    };
    // Both sizes exceed 2147483647: the first in decimal, the second as ten hexadecimal digits,
    // 1099511627775. The log line shows the chunk size already held at the limit.
    const row rows[] = {
        {"content length", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\nabc", nullptr},
        {"chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFFFF\r\nabc",
         "Chunk Size = 2147483647."},
    };
    tcpip.getservbyname = service_at_server;
    tcpip.soclose = counting_close;
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        fresh_log();
        LoopbackServer server({{r.reply}});
        ASSERT_TRUE(server.listening());
        server_port = server.port();
        closes = 0;
        EXPECT_EQ(transact(update_host, target), 200);
        EXPECT_EQ(agent.sock.load(), -1);
        EXPECT_EQ(closes, 1);
        lines got = reply_part(log());
        if (r.size_line != nullptr) {
            EXPECT_NE(std::find(got.begin(), got.end(), r.size_line), got.end());
        }
        // back() on an empty vector is undefined, so an empty log has to end the test here.
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back(), "*** ERROR - Reply from \"127.0.0.1\" is larger than 1048576 bytes.");
        EXPECT_EQ(std::count_if(got.begin(), got.end(), [](const std::string& l) { return l == "dump:abc"; }), 0)
            << "a partial body must not be dumped";
    }
}

// The body's first 4096 bytes are kept in each framing, without the chunks'
// size lines; the next exchange starts from an empty body, a failed one too.
TEST_F(TransactTest, BodyKeptUpToItsBoundInEachFraming)
{
    std::string body;
    // Numbered lines of changing length make a lost, repeated or shifted byte show up in the
    // comparison. The loop may overshoot, and the resize brings the body to exactly the 5000 bytes
    // that the framings announce.
    for (int i = 0; body.size() < 5000; i++)
        body += "line " + std::to_string(i) + " " + std::string(static_cast<std::size_t>(i % 50), 'x') + "\n";
    body.resize(5000);
    // BB8 is 3000 and 7d0 is 2000. The bound of 4096 falls 1096 bytes into the second chunk, so
    // the kept body must be gathered across both, and a size line or chunk line end slipping in
    // would spoil the comparison. The second size also has lower-case digits and an extension.
    const std::string chunked = "BB8\r\n" + body.substr(0, 3000) + "\r\n7d0;x=y\r\n" + body.substr(3000) + "\r\n0\r\n\r\n";
    struct framing_case {
        const char* name;
        std::string reply;
    } cases[] = {
        {"counted", "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n" + body},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked},
        {"until close", "HTTP/1.0 200 OK\r\n\r\n" + body},
    };
    // With logging off, the test shows that keeping the body does not depend on the body being
    // logged.
    agent.verbose.store(0);
    tcpip.getservbyname = service_at_server;
    for (const framing_case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // Three exchanges on one port: a full body, an empty one that must clear it, and a
            // full one again, so that the failing exchange after this block has 4096 bytes to
            // clear.
            LoopbackServer server({{c.reply}, {"HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n"}, {c.reply}});
            ASSERT_TRUE(server.listening());
            server_port = server.port();
            ASSERT_EQ(transact(update_host, target), 200);
            EXPECT_EQ(agent.reply_body_len, 4096);
            EXPECT_EQ(std::string(agent.reply_body, static_cast<std::size_t>(agent.reply_body_len)),
                      body.substr(0, 4096));
            ASSERT_EQ(transact(update_host, target), 204);
            EXPECT_EQ(agent.reply_body_len, 0) << "the body of the reply before is still kept";
            ASSERT_EQ(transact(update_host, target), 200);
            ASSERT_EQ(agent.reply_body_len, 4096);
        }
        // The server has gone with its block, while server_port still names its port, so the
        // connection fails before any reply can reset the length.
        EXPECT_EQ(transact(update_host, target), 0) << "nothing listens any more";
        EXPECT_EQ(agent.reply_body_len, 0) << "a failed exchange keeps the body of the reply before";
    }
}

// ---- over the fake stack ------------------------------------------------------

std::vector<std::size_t> cuts_of(std::size_t size, std::size_t total)
{
    // The extra entry covers the remainder: 40 bytes in sevens give 5 + 1 cuts, room for 42. An
    // empty reply still gets one entry.
    return std::vector<std::size_t>(total / size + 1, size);
}

TEST_F(TransactTest, RepliesCutIntoSmallReceives)
{
    // Receives of one byte part every CR from its LF; sevens put the borders at other places
    // within lines, sizes and bodies. The expected log is the same as over loopback.
    for (std::size_t cut : {1u, 7u}) {
        for (const exchange_case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", receives of " + std::to_string(cut));
            fresh_log();
            FakeStack fake;
            fake.reply(c.reply, cuts_of(cut, c.reply.size()));
            // What a receive meets once the reply is used up: 0 is an orderly close, the error a
            // reset.
            fake.recv_end = c.reset ? SOCECONNRESET : 0;
            fake.install();

            EXPECT_EQ(transact(update_host, target), c.status);

            EXPECT_EQ(reply_part(log()), c.logged);
            EXPECT_EQ(fake.sent, expected_request(target, update_host, credentials));
            // 42 is the fake's socket number, and a list with exactly one entry means closed once.
            EXPECT_EQ(fake.closed, std::vector<int>{42});
            EXPECT_EQ(agent.sock.load(), -1);
        }
    }
}

// The peer's close met while a chunked body is read has closed the socket
// already; the end of the body must not close it a second time.
TEST_F(TransactTest, ChunkedBodyEndedByThePeerIsNotClosedTwice)
{
    FakeStack fake;
    // No zero chunk follows, so the end is met while the next size line is being read.
    fake.reply("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n");
    fake.install();
    EXPECT_EQ(transact(update_host, target), 200);
    EXPECT_EQ(fake.closed, std::vector<int>{42}) << "soclose was called again on the closed socket";
    EXPECT_EQ(agent.sock.load(), -1);
}

TEST_F(TransactTest, RequestLoggedWithCredentialsMasked)
{
    FakeStack fake;
    fake.reply("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    fake.install();
    ASSERT_EQ(transact(update_host, target), 200);

    std::string req = std::string("GET ") + target + " HTTP/1.0\r\n";
    std::string host = std::string("Host: ") + update_host + "\r\n";
    // Requires the mask in the dump as well as in the readable line; the true credentials may
    // appear only in fake.sent.
    auto chdr = [](const std::string& line) { return lines{"CHDR> " + shown(line), "dump:" + line}; };
    lines expected = join({
        {"Attempting to connect with \"127.0.0.1\" using port 0.", "Host name \"127.0.0.1\" translated to \"127.0.0.1\".",
         "Socket number 42 allocated.", "Connected to \"127.0.0.1\" port 8080."},
        {"CREQ> " + shown(req), "dump:" + req},
        chdr(host),
        chdr("User-Agent: Norvexa - Device Tavelmore - 12.0\r\n"),
        chdr("Accept: */*\r\n"),
        chdr("Accept-Language: en-us,en;q=0.5\r\n"),
        chdr("Accept-Charset: ISO-8859-1,utf-8;q=0.7,*;q=0.7\r\n"),
        chdr("Connection: keep-alive\r\n"),
        chdr("Authorization: Basic ********\r\n"),
        chdr("\r\n"),
    });
    lines all = log();
    // Only the front of the log is compared, since the reply's entries follow. The size is
    // asserted first to keep the end iterator inside the list.
    ASSERT_GE(all.size(), expected.size());
    EXPECT_EQ(lines(all.begin(), all.begin() + static_cast<long>(expected.size())), expected);
    EXPECT_EQ(fake.sent, expected_request(target, update_host, credentials));
    // The request line, seven headers and the empty line.
    EXPECT_EQ(fake.calls.send, 9) << "one send per line";
}

// The head is corked from its first line to its empty line and let go after
// it; a stack that cannot cork changes nothing but the speed; a failed line
// ends the exchange as before, on a socket that is closed, never let go.
TEST_F(TransactTest, RequestHeadCorkedFromTheRequestLineToTheEmptyLine)
{
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    using cork_calls = std::vector<FakeStack::cork_call>;
    std::string plain_log;
    {
        FakeStack fake;
        fake.reply(reply);
        fake.install();
        ASSERT_EQ(transact(update_host, target), 200);
        // Each entry is socket, on or off, and the sends made by then: corked before the first
        // line, let go after the ninth.
        EXPECT_EQ(fake.corks, (cork_calls{{42, 1, 0}, {42, 0, 9}}));
        // Taken now because the next block empties the log; it is the reference for the run in
        // which corking fails.
        plain_log = log_text();
    }
    {
        fresh_log();
        FakeStack fake;
        fake.reply(reply);
        fake.cork_error = SOCEOPNOTSUPP;
        fake.install();
        ASSERT_EQ(transact(update_host, target), 200);
        EXPECT_EQ(fake.sent, expected_request(target, update_host, credentials));
        // The release is still attempted although setting the cork failed.
        EXPECT_EQ(fake.corks.size(), 2u);
        EXPECT_EQ(log(), log_transcript(plain_log)) << "a cork that fails must change nothing else";
    }
    // The first and the last line are the two ends of the corked stretch. In both runs the only
    // cork call is the one that sets it, and no further line is sent.
    for (int nth : {1, 9}) {
        SCOPED_TRACE("line " + std::to_string(nth) + " fails");
        fresh_log();
        FakeStack fake;
        fake.send_fails(nth, SOCECONNRESET);
        fake.install();
        EXPECT_EQ(transact(update_host, target), 0);
        EXPECT_EQ(fake.corks, (cork_calls{{42, 1, 0}}));
        EXPECT_EQ(fake.calls.send, nth);
        EXPECT_EQ(fake.closed, std::vector<int>{42});
        // rfind at position 0 tests how the line starts; the byte count after it differs between
        // the two lines.
        EXPECT_EQ(log().back().rfind("*** ERROR 10054 in soputs() sending ", 0), 0u) << log().back();
    }
}

TEST_F(TransactTest, WholeBodyReadAtVerboseZeroWithNothingLogged)
{
    agent.verbose.store(0);
    // More than the 4096 bytes that are kept, so the test also shows that the rest is read off the
    // socket.
    const std::string body(9000, 'b');
    std::string chunked;
    // BB8 is 3000, so three chunks carry 9000 bytes too. The reply ends right behind its zero size
    // line, so a reader that stops there leaves nothing unread.
    for (int i = 0; i < 3; i++)
        chunked += "BB8\r\n" + std::string(3000, 'c') + "\r\n";
    const std::string replies[] = {
        "HTTP/1.1 200 OK\r\nContent-Length: 9000\r\n\r\n" + body,
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked + "0\r\n",
        "HTTP/1.1 200 OK\r\n\r\n" + body + "\r\nlast line\r\n",
    };
    for (const std::string& reply : replies) {
        // Skips the 17 characters of the status line, which all three replies share, so the trace
        // shows what tells them apart.
        SCOPED_TRACE(reply.substr(17, 30));
        FakeStack fake;
        fake.reply(reply);
        fake.install();
        EXPECT_EQ(transact(update_host, target), 200);
        EXPECT_EQ(fake.unread(), 0u) << "the body was not read to its end";
        EXPECT_EQ(fake.closed, std::vector<int>{42});
        EXPECT_EQ(agent.sock.load(), -1);
    }
    // The log is not restarted between replies, so this one check covers all three.
    EXPECT_EQ(log_text(), "");
}

// The process is stopping: a line body is left at once with the socket open;
// a chunked body reads no chunk; a counted body is still read whole.
TEST_F(TransactTest, ClearedRunningFlagByFraming)
{
    struct row {
        const char* name;
        // Head and body come in separate receives so that unread() can tell whether the body was
        // asked for; in a single receive it would have been taken along with the head.
        std::string head;  // one receive
        std::string body;  // the next one
        bool body_read;
        bool closed;
    };
    const std::string status = "HTTP/1.1 200 OK\r\n";
    const row rows[] = {
        {"line body", status + "\r\n", "line\r\n", false, false},
        {"chunked", status + "Transfer-Encoding: chunked\r\n\r\n", "2\r\nok\r\n0\r\n\r\n", false, true},
        {"counted", status + "Content-Length: 4\r\n\r\n", "body", true, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        FakeStack fake;
        fake.reply_chunks({r.head, r.body});
        fake.install();
        // Cleared before the call, yet the head is still sent and read, since each row expects
        // status 200; the flag makes its difference at the body.
        agent.running.store(0);
        EXPECT_EQ(transact(update_host, target), 200);
        EXPECT_EQ(fake.unread(), r.body_read ? 0u : r.body.size());
        if (r.closed) {
            EXPECT_EQ(fake.closed, std::vector<int>{42});
            EXPECT_EQ(agent.sock.load(), -1);
        } else {
            EXPECT_EQ(fake.closed, std::vector<int>{});
            EXPECT_EQ(agent.sock.load(), 42) << "left open: the process is stopping";
            // The number belongs to the fake, so it is cleared by hand; otherwise TearDown would
            // hand 42 to tcpip.soclose.
            agent.sock.store(-1);
        }
        // Set again for the code that runs after this row.
        agent.running.store(1);
    }
}

TEST_F(TransactTest, FailuresBeforeTheStatusLineGiveZero)
{
    // Level 0 silences the traffic but not the errors, so the second block can expect its error as
    // the only log line.
    agent.verbose.store(0);
    {
        FakeStack fake;
        // The connection is refused, so there is no line to send and no socket may stay behind.
        fake.connect_errors = {SOCECONNREFUSED};
        fake.install();
        EXPECT_EQ(transact(update_host, target), 0);
        EXPECT_EQ(fake.calls.send, 0);
        EXPECT_EQ(agent.sock.load(), -1);
    }
    {
        fresh_log();
        FakeStack fake;
        // The third send is the User-Agent line, after the request line and Host. Its 47 bytes,
        // CRLF included, are the count the error message must name.
        fake.send_fails(3, SOCECONNRESET);
        // A reply lies ready, so zero receives show that transact did not try to read after the
        // failed send.
        fake.reply("HTTP/1.1 200 OK\r\n\r\n");
        fake.install();
        EXPECT_EQ(transact(update_host, target), 0);
        int user_agent = static_cast<int>(std::strlen("User-Agent: Norvexa - Device Tavelmore - 12.0\r\n"));
        EXPECT_EQ(log(), lines{"*** ERROR 10054 in soputs() sending " + std::to_string(user_agent) +
                               " bytes to socket 42."});
        EXPECT_EQ(fake.calls.send, 3) << "nothing may be sent after a failed line";
        EXPECT_EQ(fake.calls.recv, 0);
        EXPECT_EQ(fake.closed, std::vector<int>{42});
        EXPECT_EQ(agent.sock.load(), -1);
    }
}

}  // namespace
