// Update exchanges of the real binary against a scripted loopback peer: the
// request on the wire, the repeat after 401, the three body framings, and
// peers that refuse, reset or send garbage.
#include "support/agent_fixture.h"
#include "support/e2e_checks.h"
#include "support/loopback_server.h"
#include "support/programs.h"
#include "support/run_agent.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using e2e::banner;
const char password[] = "Pw:7q9Zx!k";
const char default_target[] = "/dyn/dyndns.php?hostname=myhost&myip=1.1.1.1&backmx=NO&wildcard=OFF";

// The service's "good" for the one host name, at VERBOSE 1; with the address it named.
const char good_answer[] = "Service answered \"good\" for \"myhost\": the record is updated.";
const char good_at[] = "Service answered \"good\" for \"myhost\": the record now points at 192.0.2.7.";

// The record of a cycle that ended with a status outside 200 to 299.
std::string failed_update(int status)
{
    return "*** ERROR - Update of \"myhost\" ended with status " + std::to_string(status) + ".";
}

std::string ini_with(int verbose)
{
    return std::string("USERID: joe\nPASSWORD: ") + password + "\nHOSTNAME: myhost\nPERIOD: 0\nVERBOSE: " +
           std::to_string(verbose) + "\n";
}

std::string repeated(const std::string& piece, int times)
{
    std::string out;
    for (int i = 0; i < times; i++)
        out += piece;
    return out;
}

// What the log record of a received line shows of it: the line up to its
// first NUL and at most 255 bytes, trailing controls removed, 70 characters.
std::string log_copy(const std::string& line)
{
    std::string copy = line.substr(0, line.find('\0')).substr(0, 255);
    while (!copy.empty() && static_cast<unsigned char>(copy.back()) >= 0x01 &&
           static_cast<unsigned char>(copy.back()) < 0x20)
        copy.pop_back();
    return copy.substr(0, 70);
}

// The empty line that ends the header block: nothing but control bytes
// before its first NUL.
bool ends_header_block(const std::string& line)
{
    for (char c : line.substr(0, line.find('\0')))
        if (static_cast<unsigned char>(c) >= 0x20)
            return false;
    return true;
}

// The records that a reply read line by line gives (no length, no chunks):
// the status line, then headers until one that is empty as a C string once
// its trailing controls are gone, each logged as its first 2047 bytes with
// the rest of it dropped; then each body line or 2047-byte piece of a longer
// one. The end of the data is noticed before an unfinished last piece is
// logged (or a line whose dropped rest runs to the end), after a finished one.
std::vector<std::string> line_records(const std::string& reply)
{
    std::vector<std::string> out;
    const char* prefix = "SRSP> ";
    std::size_t at = 0;
    bool status_done = false;
    bool headers_done = false;
    bool end_logged = false;
    while (at < reply.size()) {
        std::size_t lf = reply.find('\n', at);
        std::size_t available = lf == std::string::npos ? reply.size() - at : lf - at + 1;
        bool finished = lf != std::string::npos || available >= 2047;
        std::size_t len = available < 2047 ? available : 2047;
        std::string piece = reply.substr(at, len);
        at += len;
        if (len == 2047 && piece.back() != '\n' && !headers_done) {
            finished = lf != std::string::npos;
            at = finished ? lf + 1 : reply.size();
        }
        if (!finished) {
            out.push_back("Zero bytes received in sogetc().");
            end_logged = true;
        }
        out.push_back(prefix + log_copy(piece));
        if (!status_done) {
            status_done = true;
            prefix = "SHDR> ";
        } else if (!headers_done && ends_header_block(piece)) {
            headers_done = true;
            prefix = "SBDY> ";
        }
    }
    if (!end_logged)
        out.push_back("Zero bytes received in sogetc().");
    return out;
}

}  // namespace

class Exchange : public AgentTest {
protected:
    // Runs the agent in a directory of its own with the given configuration
    // and checks what every run must show: it ran to the end, wrote nothing to
    // standard error, its console mirrors its log, and neither the password
    // nor the encoded credentials appear anywhere (at VERBOSE 2 every byte
    // sent is dumped, so that is where they would show).
    agent_exit run_in(const std::string& name, const std::string& ini, int expected_code, std::string& log)
    {
        e2e::checked_run run = e2e::run_checked(e2e_binary, run_dir(name, ini), expected_code, "joe", password, 10000);
        log = run.log;
        return run.exit;
    }
};

// One 200 reply: one request, byte for byte, and a normal end.
TEST_F(Exchange, OkReplyGivesOneExactRequestAndNormalEnd)
{
    struct request_case {
        const char* name;
        std::string ini;
        std::string target;
    };
    const request_case cases[] = {
        {"required fields only", ini_with(0), default_target},
        {"every field",
         std::string("USERID: joe\nPASSWORD: ") + password +
             "\nHOSTNAME: myhost\nTLD: example.org\nMYIP: 10.0.0.7\nMX: mail.example.org\nBACKMX: YES\n"
             "WILDCARD: ON\nPERIOD: -3\n",
         "/dyn/dyndns.php?hostname=myhost&tld=example.org&myip=10.0.0.7&mx=mail.example.org&backmx=YES&wildcard=ON"},
    };
    for (const request_case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer server({{"HTTP/1.1 200 OK\r\nContent-Length: 13\r\n\r\ngood 10.0.0.7"}}, e2e_port);
        ASSERT_TRUE(server.listening()) << "port " << e2e_port << " is taken";
        std::string log;
        run_in(c.name, c.ini, 0, log);
        std::vector<std::string> requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0], expected_request(c.target, "127.0.0.1", std::string("joe:") + password));
        EXPECT_EQ(e2e::records(log), (std::vector<std::string>{banner, "Normal Program Termination"}));
    }
}

// At VERBOSE 1 the log tells the connection and every request line, the
// credentials masked.
TEST_F(Exchange, Verbose1LogsConnectionAndMaskedRequest)
{
    LoopbackServer server({{"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ngood"}}, e2e_port);
    ASSERT_TRUE(server.listening()) << "port " << e2e_port << " is taken";
    std::string log;
    run_in("v1", ini_with(1), 0, log);
    std::vector<std::string> texts = e2e::records(log);
    ASSERT_EQ(texts.size(), 20u) << log;
    EXPECT_EQ(texts[1], "Attempting to connect with \"127.0.0.1\" using port 0.");
    EXPECT_EQ(texts[2], "Host name \"127.0.0.1\" translated to \"127.0.0.1\".");
    EXPECT_EQ(texts[3].rfind("Socket number ", 0), 0u) << texts[3];
    EXPECT_EQ(texts[4], "Connected to \"127.0.0.1\" port " + std::to_string(e2e_port) + ".");
    const std::vector<std::string> request = {
        "CREQ> " + (std::string("GET ") + default_target + " HTTP/1.0").substr(0, 70),
        "CHDR> Host: 127.0.0.1",
        "CHDR> User-Agent: Norvexa - Device Tavelmore - 12.0",
        "CHDR> Accept: */*",
        "CHDR> Accept-Language: en-us,en;q=0.5",
        "CHDR> Accept-Charset: ISO-8859-1,utf-8;q=0.7,*;q=0.7",
        "CHDR> Connection: keep-alive",
        "CHDR> Authorization: Basic ********",
        "CHDR> ",
    };
    EXPECT_EQ(std::vector<std::string>(texts.begin() + 5, texts.begin() + 14), request);
    EXPECT_EQ(std::vector<std::string>(texts.begin() + 14, texts.end()),
              (std::vector<std::string>{"SRSP> HTTP/1.1 200 OK", "SHDR> Content-Length: 4", "SHDR> ", "SBDY> good",
                                        good_answer, "Normal Program Termination"}));
}

// A 401 reply makes the agent repeat the same request once, and only once.
TEST_F(Exchange, UnauthorizedReplyIsRepeatedOnce)
{
    const std::string unauthorized = "HTTP/1.1 401 Unauthorized\r\nContent-Length: 12\r\n\r\nUnauthorized";
    const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ngood";
    struct repeat_case {
        const char* name;
        std::vector<scripted_reply> script;
        const char* second_status;
        int code;
        std::vector<std::string> end;  // the last records
    };
    const repeat_case cases[] = {
        {"401 then 200",
         {{unauthorized}, {ok}},
         "SRSP> HTTP/1.1 200 OK",
         0,
         {"SBDY> good", good_answer, "Normal Program Termination"}},
        {"401 twice",
         {{unauthorized}},
         "SRSP> HTTP/1.1 401 Unauthorized",
         8,
         {"SBDY> Unauthorized", failed_update(401), "*** ERROR - The service refused the credentials: check USERID and PASSWORD in \"ZEMORAL.INI\".", "Normal Program Termination"}},
    };
    for (const repeat_case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer server(c.script, e2e_port);
        ASSERT_TRUE(server.listening()) << "port " << e2e_port << " is taken";
        std::string log;
        run_in(c.name, ini_with(1), c.code, log);
        std::vector<std::string> requests = server.requests();
        ASSERT_EQ(requests.size(), 2u) << "one request and one repeat";
        EXPECT_EQ(requests[0], expected_request(default_target, "127.0.0.1", std::string("joe:") + password));
        EXPECT_EQ(requests[1], requests[0]) << "the repeat should be the same request";
        std::vector<std::string> statuses;
        for (const std::string& text : e2e::records(log))
            if (text.rfind("SRSP> ", 0) == 0)
                statuses.push_back(text);
        EXPECT_EQ(statuses, (std::vector<std::string>{"SRSP> HTTP/1.1 401 Unauthorized", c.second_status}));
        std::vector<std::string> texts = e2e::records(log);
        ASSERT_GE(texts.size(), c.end.size());
        EXPECT_EQ(std::vector<std::string>(texts.end() - static_cast<std::ptrdiff_t>(c.end.size()), texts.end()), c.end);
    }
}

// A peer that acknowledges late, as a proxy does that waits for the whole
// request, would hold each line after the first for its acknowledgement
// (about 40 ms): each request head, the repeat's too, must reach it whole.
TEST_F(Exchange, RequestHeadReachesALateAcknowledgingPeerInOneSegment)
{
    scripted_reply unauthorized{"HTTP/1.1 401 Unauthorized\r\nContent-Length: 12\r\n\r\nUnauthorized"};
    scripted_reply ok{"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ngood"};
    unauthorized.delayed_acks = ok.delayed_acks = true;
    LoopbackServer server({unauthorized, ok}, e2e_port);
    ASSERT_TRUE(server.listening()) << "port " << e2e_port << " is taken";
    std::string log;
    run_in("late acknowledgements", ini_with(1), 0, log);
    std::vector<std::string> requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const std::string& request : requests)
        EXPECT_EQ(request, expected_request(default_target, "127.0.0.1", std::string("joe:") + password));
    EXPECT_EQ(server.head_reads(), (std::vector<int>{1, 1})) << "the request head arrived in pieces";
    std::vector<std::string> records = e2e::records(log);
    EXPECT_EQ(std::count(records.begin(), records.end(), "CHDR> Authorization: Basic ********"), 2);
    EXPECT_EQ(records.back(), "Normal Program Termination");
}

// Each framing is read to its end, longer bodies than one receive included:
// at VERBOSE 1 the chunk sizes and the lines of every body, at VERBOSE 2 the
// dumps of every piece.
TEST_F(Exchange, EveryBodyFramingIsReadFully)
{
    std::string counted_body;
    for (int i = 0; i < 10000; i++)
        counted_body += static_cast<char>('a' + i % 26);
    std::string chunk = repeated("0123456789", 500);  // 5000 bytes, 0x1388
    std::string lines;
    std::vector<std::string> line_texts;
    for (int i = 1; i <= 60; i++) {
        std::string line = "line " + std::to_string(100 + i) + " " + std::string(90, 'x');
        lines += line + "\r\n";
        line_texts.push_back("SBDY> " + line.substr(0, 70));
    }
    lines += "last line, no line end";
    line_texts.push_back("Zero bytes received in sogetc().");
    line_texts.push_back("SBDY> last line, no line end");

    struct framing_case {
        const char* name;
        std::string reply;
        std::vector<std::string> v1_records;  // after the request
        std::vector<std::string> v2_dump_rows;  // starts of rows that show the whole body dumped
    };
    std::vector<std::string> until_close = {"SRSP> HTTP/1.0 200 OK", "SHDR> Content-Type: text/plain", "SHDR> "};
    until_close.insert(until_close.end(), line_texts.begin(), line_texts.end());
    const framing_case cases[] = {
        {"Content-Length",
         "HTTP/1.0 200 OK\r\nContent-Length: 10000\r\n\r\n" + counted_body,
         {"SRSP> HTTP/1.0 200 OK", "SHDR> Content-Length: 10000", "SHDR> ", "SBDY> " + counted_body.substr(0, 70)},
         {"002700  61 62 63 64 65 66 67 68-69 6A 6B 6C 6D 6E 6F 70  abcdefghijklmnop  |"}},
        {"chunked",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n1388\r\n" + chunk +
             "\r\n6;note=x\r\nabcdef\r\n0\r\n\r\n",
         {"SRSP> HTTP/1.1 200 OK", "SHDR> Transfer-Encoding: chunked", "SHDR> Content-Length: 3", "SHDR> ",
          "Chunk Size = 5000.", "SBDY> " + chunk.substr(0, 70), "Chunk Size = 6.", "SBDY> abcdef", "Chunk Size = 0."},
         {"001380  32 33 34 35 36 37 38 39 ", "000000  61 62 63 64 65 66    "}},
        {"until close", "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n" + lines, until_close,
         {"000000  6C 61 73 74 20 6C 69 6E-65 2C 20 6E 6F 20 6C 69 "}},
    };
    for (const framing_case& c : cases) {
        for (int verbose : {1, 2}) {
            SCOPED_TRACE(std::string(c.name) + " at VERBOSE " + std::to_string(verbose));
            LoopbackServer server({{c.reply}}, e2e_port);
            ASSERT_TRUE(server.listening()) << "port " << e2e_port << " is taken";
            std::string log;
            run_in(std::string(c.name) + "-" + std::to_string(verbose), ini_with(verbose), 0, log);
            EXPECT_EQ(server.requests().size(), 1u);
            std::vector<std::string> expected = c.v1_records;
            expected.push_back("Normal Program Termination");
            EXPECT_EQ(e2e::reply_records(log), expected);
            std::vector<std::string> lines_of_log = split_lines(log);
            for (const std::string& row : c.v2_dump_rows) {
                bool dumped = std::any_of(lines_of_log.begin(), lines_of_log.end(),
                                          [&](const std::string& line) { return line.rfind(row, 0) == 0; });
                EXPECT_EQ(dumped, verbose >= 2) << "dump row beginning " << row;
            }
        }
    }
}

// Nothing listens: the refusal is logged once, there is no repeat, and the
// failed update says so before the normal end, with exit code 8.
TEST_F(Exchange, RefusedConnectionIsLoggedOnceAndFailsTheUpdate)
{
    ASSERT_FALSE(accepting("127.0.0.1", e2e_port, 0)) << "something listens on port " << e2e_port;
    std::string log;
    agent_exit r = run_in("refused", ini_with(0), 8, log);
    const std::string refused =
        "*** ERROR in connect_socket() - \"127.0.0.1\" is not accepting connections at this time.";
    EXPECT_EQ(e2e::records(log),
              (std::vector<std::string>{banner, refused, failed_update(0), "Normal Program Termination"}));
    EXPECT_NE(r.console.find(" " + refused.substr(0, 53) + "\n"), std::string::npos) << r.console;
}

// A single update that did not get a status from 200 to 299 ends with 8 and
// says so at VERBOSE 0, by the status that ended it; a 2xx one ends with 0
// and shows nothing but the banner and the end. The hung peer costs the
// watchdog's 30 seconds.
TEST_F(Exchange, SingleUpdateEndsWith8UnlessItGot2xx)
{
    const std::string counted = "\r\nContent-Length: 6\r\n\r\nanswer";
    struct outcome_case {
        const char* name;
        std::vector<scripted_reply> script;
        int status;  // the status that ended the cycle
        std::size_t requests;
    };
    const outcome_case cases[] = {
        {"200", {{"HTTP/1.0 200 OK" + counted}}, 200, 1},
        {"299", {{"HTTP/1.0 299 Odd" + counted}}, 299, 1},
        {"401 then 204", {{"HTTP/1.0 401 Unauthorized" + counted}, {"HTTP/1.0 204 No Content" + counted}}, 204, 2},
        {"401 twice", {{"HTTP/1.0 401 Unauthorized" + counted}}, 401, 2},
        {"401 then no answer", {{"HTTP/1.0 401 Unauthorized" + counted}, {""}}, 0, 2},
        {"199", {{"HTTP/1.0 199 Early" + counted}}, 199, 1},
        {"300", {{"HTTP/1.0 300 Choices" + counted}}, 300, 1},
        {"500", {{"HTTP/1.0 500 Internal Server Error" + counted}}, 500, 1},
        {"closed without a status line", {{""}}, 0, 1},
        {"reset before the status line", {{"", scripted_reply::RESET}}, 0, 1},
        {"hung without an answer", {{"", scripted_reply::HANG}}, 0, 1},
    };
    for (const outcome_case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer server(c.script, e2e_port);
        ASSERT_TRUE(server.listening()) << "port " << e2e_port << " is taken";
        bool good = c.status >= 200 && c.status <= 299;
        std::string run_dir = dir_ + "/" + std::to_string(&c - cases);
        ASSERT_EQ(::mkdir(run_dir.c_str(), 0700), 0);
        write_file(run_dir + "/ZEMORAL.INI", ini_with(0));
        agent_exit r = run_agent(run_dir, 45000);
        e2e::expect_ran(r, good ? 0 : 8);
        std::string log = read_file(run_dir + "/ZEMORAL.LOG");
        e2e::expect_console_mirrors_log(r.console, log);
        EXPECT_EQ(server.requests().size(), c.requests);
        std::vector<std::string> end = {failed_update(c.status), "Normal Program Termination"};
        if (good)
            end.erase(end.begin());
        if (c.status == 401)
            end.insert(end.begin() + 1, "*** ERROR - The service refused the credentials: check USERID and PASSWORD in \"ZEMORAL.INI\".");
        std::vector<std::string> texts = e2e::records(log);
        ASSERT_GE(texts.size(), end.size() + 1) << log;
        EXPECT_EQ(texts.front(), banner);
        EXPECT_EQ(std::vector<std::string>(texts.end() - static_cast<std::ptrdiff_t>(end.size()), texts.end()), end);
        if (good) {
            EXPECT_EQ(texts.size(), 2u) << "a good update shows nothing at VERBOSE 0";
        }
    }
}

// The service's one-line answer in a counted body or in chunks shows at
// VERBOSE 1, line by line as its log copy, and not at VERBOSE 0.
TEST_F(Exchange, AnswerInCountedOrChunkedBodyIsLoggedAtVerbose1)
{
    struct answer_case {
        const char* name;
        std::string reply;
        std::vector<std::string> v1_records;  // after the request
    };
    const answer_case cases[] = {
        {"counted",
         "HTTP/1.0 200 OK\r\nContent-Length: 16\r\n\r\ngood 192.0.2.7\r\n",
         {"SRSP> HTTP/1.0 200 OK", "SHDR> Content-Length: 16", "SHDR> ", "SBDY> good 192.0.2.7", good_at,
          "Normal Program Termination"}},
        {"counted, two lines, no last line end",
         "HTTP/1.0 200 OK\r\nContent-Length: 22\r\n\r\ngood 192.0.2.7\nnochg\x01\x02",
         {"SRSP> HTTP/1.0 200 OK", "SHDR> Content-Length: 22", "SHDR> ", "SBDY> good 192.0.2.7", "SBDY> nochg",
          good_at, "Normal Program Termination"}},
        {"chunked",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nf\r\ngood 192.0.2.7\n\r\n0\r\n\r\n",
         {"SRSP> HTTP/1.1 200 OK", "SHDR> Transfer-Encoding: chunked", "SHDR> ", "Chunk Size = 15.",
          "SBDY> good 192.0.2.7", "Chunk Size = 0.", good_at, "Normal Program Termination"}},
        {"chunked, the line across two chunks",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\ngoo\r\nc\r\nd 192.0.2.7\n\r\n0\r\n\r\n",
         {"SRSP> HTTP/1.1 200 OK", "SHDR> Transfer-Encoding: chunked", "SHDR> ", "Chunk Size = 3.", "SBDY> goo",
          "Chunk Size = 12.", "SBDY> d 192.0.2.7", "Chunk Size = 0.", good_at, "Normal Program Termination"}},
    };
    for (const answer_case& c : cases) {
        for (int verbose : {0, 1}) {
            SCOPED_TRACE(std::string(c.name) + " at VERBOSE " + std::to_string(verbose));
            LoopbackServer server({{c.reply}}, e2e_port);
            ASSERT_TRUE(server.listening()) << "port " << e2e_port << " is taken";
            std::string log;
            run_in(std::to_string(&c - cases) + "-" + std::to_string(verbose), ini_with(verbose), 0, log);
            if (verbose == 1)
                EXPECT_EQ(e2e::reply_records(log), c.v1_records);
            else
                EXPECT_EQ(e2e::records(log), (std::vector<std::string>{banner, "Normal Program Termination"}));
        }
    }
}

// A peer that resets the connection anywhere in its reply: the reset is
// logged as such, nothing of a partial body is logged or dumped, and the run
// ends normally without a repeat, failed only when no status line came.
TEST_F(Exchange, ResetMidReplyEndsTheExchangeTruthfully)
{
    struct reset_case {
        const char* name;
        std::string sent;
        std::vector<std::string> records;  // after the request
    };
    const char* const reset = "Connection closed by server.";
    const reset_case cases[] = {
        {"before the status line", "", {reset, failed_update(0)}},
        {"inside a header line",
         "HTTP/1.0 200 OK\r\nContent-Le",
         {"SRSP> HTTP/1.0 200 OK", reset, "SHDR> Content-Le"}},
        {"inside a counted body",
         "HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\nPARTIAL-BODY",
         {"SRSP> HTTP/1.0 200 OK", "SHDR> Content-Length: 100", "SHDR> ", reset}},
        {"inside a chunk",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n20\r\nPARTIAL-CHUNK",
         {"SRSP> HTTP/1.1 200 OK", "SHDR> Transfer-Encoding: chunked", "SHDR> ", "Chunk Size = 32.", reset}},
        {"inside a body read to the end",
         "HTTP/1.0 200 OK\r\n\r\nfirst line\r\nPARTIAL-LINE",
         {"SRSP> HTTP/1.0 200 OK", "SHDR> ", "SBDY> first line", reset, "SBDY> PARTIAL-LINE"}},
    };
    for (const reset_case& c : cases) {
        SCOPED_TRACE(std::string("reset ") + c.name);
        LoopbackServer server({{c.sent, scripted_reply::RESET}}, e2e_port);
        ASSERT_TRUE(server.listening()) << "port " << e2e_port << " is taken";
        std::string log;
        run_in(c.name, ini_with(2), c.sent.empty() ? 8 : 0, log);
        EXPECT_EQ(server.requests().size(), 1u) << "no repeat";
        std::vector<std::string> expected = c.records;
        expected.push_back("Normal Program Termination");
        EXPECT_EQ(e2e::reply_records(log), expected);
        EXPECT_EQ(log.find("PARTIAL-BODY"), std::string::npos) << "a partial counted body was logged or dumped";
        EXPECT_EQ(log.find("PARTIAL-CHUNK"), std::string::npos) << "a partial chunk was logged or dumped";
    }
}

// Replies of binary garbage and over-long lines: the agent reads them to the
// end without crashing, and the log shows each line (or body piece of 2047
// bytes) for what it is.
TEST_F(Exchange, GarbageReplyIsLoggedPieceByPiece)
{
    std::string binary_line;
    for (int i = 0; i < 300; i++)
        binary_line += static_cast<char>((i * 37 + 11) % 256 == 0x20 ? 0x21 : (i * 37 + 11) % 256);
    std::string noise;  // no blank, so no status code can be read from it
    unsigned state = 12345;
    for (int i = 0; i < 5000; i++) {
        state = state * 1103515245u + 12345u;
        unsigned char b = static_cast<unsigned char>(state >> 16);
        noise += static_cast<char>(b == 0x20 ? 0xFF : b);
    }
    struct garbage_case {
        const char* name;
        std::string reply;
        int status;  // read from the status line
    };
    const garbage_case cases[] = {
        {"NUL and 0xFF bytes in headers and body, a 10,000-byte header and body line",
         std::string("HTTP/1.0 200 OK\r\nX-Junk: a\0b\xff\xfe c\r\n", 34) + "X-Long: " + std::string(10000, 'A') +
             "\r\n" + "X-Bin: " + binary_line + "\r\n\r\n" + std::string("\xff\xff\xff\r\n\0\0\0\r\n", 10) +
             std::string(10000, 'B'),
         200},
        {"a 10,000-byte status line", std::string(10000, 'S') + "\r\nX-After: 1\r\n\r\nbody\r\n", 0},
        {"5,000 bytes of noise", noise, 0},
        {"0xFF bytes only", std::string(3000, '\xff'), 0},
    };
    for (const garbage_case& c : cases) {
        for (int verbose : {1, 2}) {
            SCOPED_TRACE(std::string(c.name) + " at VERBOSE " + std::to_string(verbose));
            LoopbackServer server({{c.reply}}, e2e_port);
            ASSERT_TRUE(server.listening()) << "port " << e2e_port << " is taken";
            std::string log;
            run_in(std::to_string(&c - cases) + "-" + std::to_string(verbose), ini_with(verbose),
                   c.status == 200 ? 0 : 8, log);
            EXPECT_EQ(server.requests().size(), 1u) << "no status 401, so no repeat";
            std::vector<std::string> expected = line_records(c.reply);
            if (c.status != 200)
                expected.push_back(failed_update(c.status));
            expected.push_back("Normal Program Termination");
            EXPECT_EQ(e2e::reply_records(log), expected);
        }
    }
}
