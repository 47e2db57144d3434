// read_reply, the reader of an HTTP reply, by what must hold of any reply
// rather than by a second reader to compare with: a reply read in pieces of
// any sizes reads as it does in one; the three framings agree on the same
// body; and a reply cut short never reads as whole. Over the fake stack, so
// that every cut is a receive of its own.
#include "state/state.h"
#include "diag/diag.h"
#include "net/net.h"
#include "platform/platform.h"
#include "support/agent_fixture.h"
#include "support/fake_stack.h"

#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace {

using lines = std::vector<std::string>;

// Everything a read leaves behind that a caller or the log can see.
struct reading {
    std::int32_t status = 0;
    bool whole = false;
    std::string kept;         // agent.reply_body
    std::string retry_after;  // agent.reply_retry_after
    bool left_open = false;
    lines log;                // from the first received line on
    bool operator==(const reading&) const = default;
};

void PrintTo(const reading& r, std::ostream* os)
{
    *os << "status " << r.status << (r.whole ? ", whole" : ", not whole") << (r.left_open ? ", left open" : "")
        << ", kept \"" << r.kept << "\", Retry-After \"" << r.retry_after << "\", log:\n";
    for (const std::string& l : r.log)
        *os << "  [" << l << "]\n";
}

std::vector<std::size_t> bytes_one_by_one(std::size_t n)
{
    return std::vector<std::size_t>(n, 1);
}

class ReplyTest : public AgentTest {
protected:
    void SetUp() override
    {
        AgentTest::SetUp();
        agent.verbose.store(2);  // the dumps too: every byte the log shows is compared
    }

    // The reply handed out in pieces of the cut sizes (the rest in one), then
    // the end: 0 an orderly close, else the failure code of the receive.
    reading read(const std::string& reply, const std::vector<std::size_t>& cuts = {}, int end = 0)
    {
        close_log();
        write_file("ZEMORAL.LOG", "");
        open_test_log();
        FakeStack fake;
        fake.reply(reply, cuts);
        fake.recv_end = end;
        fake.install();
        reading r;
        if (!connect_socket("127.0.0.1", 0)) {
            ADD_FAILURE() << "no connection over the fake stack";
            return r;
        }
        r.status = read_reply("127.0.0.1", &r.whole);
        r.kept.assign(agent.reply_body, static_cast<std::size_t>(agent.reply_body_len));
        r.retry_after = agent.reply_retry_after;
        r.left_open = agent.sock.load() != -1;
        if (r.left_open)
            close_connection();
        lines all = log_transcript(log_text());
        for (std::size_t i = 0; i < all.size(); i++)
            if (all[i].rfind("Connected to ", 0) == 0)
                r.log.assign(all.begin() + static_cast<long>(i) + 1, all.end());
        return r;
    }
};

struct reply_case {
    const char* name;
    std::string bytes;
    int end;               // 0: the peer closes; else the receive's failure
    std::int32_t status;
    bool whole;
};

const std::string long_line = std::string(3000, 'L');  // longer than a received line holds

const reply_case replies[] = {
    {"counted", "HTTP/1.1 200 OK\r\nContent-Length: 14\r\n\r\ngood 192.0.2.7", 0, 200, true},
    {"counted, bytes after it", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nnochgjunk\r\n", 0, 200, true},
    {"counted, cut short", "HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\ngood", 0, 200, false},
    {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6;x=y\r\n world\r\n0\r\n\r\n", 0,
     200, true},
    {"chunked, closed after a chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", 0, 200,
     false},
    {"until the close", "HTTP/1.0 200 OK\r\nServer: x\r\n\r\ngood 192.0.2.7\r\nlast", 0, 200, true},
    {"until a reset", "HTTP/1.0 200 OK\r\n\r\ngood 192.0.2.7\r\n", SOCECONNRESET, 200, false},
    {"until a failed receive", "HTTP/1.0 200 OK\r\n\r\ngood\r\n", SOCETIMEDOUT, 200, false},
    {"429 with Retry-After", "HTTP/1.1 429 Too Many\r\nRetry-After:  120 \r\nContent-Length: 0\r\n\r\n", 0, 429,
     true},
    {"Retry-After as a date", "HTTP/1.1 429 x\r\nretry-after: Fri, 25 Dec 2026 07:00:00 GMT\r\n\r\nslow down\r\n", 0,
     429, true},
    {"lines longer than held", "HTTP/1.1 200 " + long_line + "\r\nX-Long: " + long_line +
                                   "\r\nContent-Length: 2\r\n\r\nok",
     0, 200, true},
    {"a body line longer than held", "HTTP/1.0 200 OK\r\n\r\n" + long_line + "\r\nend\r\n", 0, 200, true},
    {"no status line", "", 0, 0, false},
    {"status line without a blank", "HTTP/1.1-200\r\n\r\nbody\r\n", 0, 0, true},
};

}  // namespace

// The bytes as they come, not the receives they come in, make the reading:
// the same status, wholeness, kept body, Retry-After, socket and log when
// the reply is split in two at any byte, or handed out a byte at a time.
TEST_F(ReplyTest, SplitAtEveryByteReadsAsWhole)
{
    StdoutCapture quiet;
    for (const reply_case& c : replies) {
        SCOPED_TRACE(c.name);
        reading whole = read(c.bytes, {}, c.end);
        EXPECT_EQ(whole.status, c.status);
        EXPECT_EQ(whole.whole, c.whole);
        EXPECT_FALSE(whole.left_open);
        for (std::size_t k = 1; k < c.bytes.size(); k++) {
            ASSERT_EQ(read(c.bytes, {k}, c.end), whole) << "split after byte " << k;
        }
        EXPECT_EQ(read(c.bytes, bytes_one_by_one(c.bytes.size()), c.end), whole) << "a byte at a time";
    }
}

namespace {

// The same body in each framing the reader knows.
std::vector<std::pair<std::string, std::string>> framed(const std::string& body)
{
    const std::string head = "HTTP/1.1 200 OK\r\n";
    auto chunked = [&](std::size_t size) {
        std::string out = head + "Transfer-Encoding: chunked\r\n\r\n";
        for (std::size_t at = 0; at < body.size(); at += size) {
            std::string piece = body.substr(at, size);
            char line[32];
            std::snprintf(line, sizeof line, "%zx\r\n", piece.size());
            out += line + piece + "\r\n";
        }
        return out + "0\r\n\r\n";
    };
    return {
        {"Content-Length", head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body},
        {"chunked in one chunk", chunked(body.size() + 1)},
        {"chunked in chunks of 7", chunked(7)},
        {"chunked a byte a chunk", chunked(1)},
        {"until the close", head + "\r\n" + body},
    };
}

}  // namespace

// Whatever the framing, the same body reads whole, with the same status and
// the same kept bytes: its first 4096.
TEST_F(ReplyTest, FramingsAgreeOnTheSameBody)
{
    StdoutCapture quiet;
    std::string long_body;
    for (int i = 0; long_body.size() < 5000; i++)
        long_body += "line " + std::to_string(i) + "\n";
    const std::string bodies[] = {
        "",
        "good 192.0.2.7",
        "good 192.0.2.7\r\nnochg 2001:db8::7\r\n",
        "\r\n\n\nlast line without its end",
        std::string("with\0a NUL\r\n", 12),
        long_body,
    };
    for (const std::string& body : bodies) {
        for (const auto& [framing, reply] : framed(body)) {
            SCOPED_TRACE(framing + " of a body of " + std::to_string(body.size()) + " bytes");
            reading r = read(reply);
            EXPECT_EQ(r.status, 200);
            EXPECT_TRUE(r.whole);
            EXPECT_EQ(r.kept, body.substr(0, REPLY_BODY_SIZE));
            EXPECT_FALSE(r.left_open);
        }
    }
}

namespace {

struct framing_end {
    const char* name;
    std::string reply;
};

const std::string body = "good 192.0.2.7\r\nnochg\r\n";

const framing_end framing_ends[] = {
    {"Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: 23\r\n\r\n" + body},
    {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\ngood \r\n12\r\n" + body.substr(5) +
                    "\r\n0\r\n\r\n"},
    {"until the close", "HTTP/1.0 200 OK\r\n\r\n" + body},
};

// How far the reader reads a reply when all of it comes: a chunked body ends
// with its last chunk's size, the line after it unread.
std::size_t read_to(const framing_end& f)
{
    std::size_t last = f.reply.rfind("\r\n0\r\n");
    return last == std::string::npos ? f.reply.size() : last + 3;
}

bool is_prefix(const std::string& part, const std::string& of)
{
    return of.compare(0, part.size(), part) == 0;
}

}  // namespace

// A reply whose body stops before its framing's end is never taken as whole,
// whether a close or a reset ends it. (Cut inside the header block, what came
// may be a whole reply of its own: a Content-Length cut to fewer digits, or
// none.) Until the close, the close is the end: a reset leaves that body cut
// short wherever it comes. Of every cut, what came of the body is kept,
// growing with every byte that comes.
TEST_F(ReplyTest, CutReplyNeverReadsAsWhole)
{
    StdoutCapture quiet;
    for (const framing_end& f : framing_ends) {
        const bool close_ends_it = std::string(f.name) == "until the close";
        const std::size_t end = read_to(f);
        const std::size_t head_end = f.reply.find("\r\n\r\n") + 4;
        const reading all = read(f.reply);
        ASSERT_TRUE(all.whole) << f.name;
        ASSERT_EQ(all.kept, body) << f.name;
        for (int ending : {0, SOCECONNRESET}) {
            std::string previous;
            for (std::size_t k = 0; k <= f.reply.size(); k++) {
                SCOPED_TRACE(std::string(f.name) + ", first " + std::to_string(k) + " of " +
                             std::to_string(f.reply.size()) + " bytes, then " + (ending == 0 ? "close" : "reset"));
                reading cut = read(f.reply.substr(0, k), {}, ending);
                if (close_ends_it) {
                    EXPECT_EQ(cut.whole, ending == 0 && k > 0) << "only a close ends it, once a status line came";
                } else if (k >= end) {
                    EXPECT_TRUE(cut.whole && cut.status == all.status && cut.kept == all.kept)
                        << "the rest is never read";
                } else if (k >= head_end) {
                    EXPECT_FALSE(cut.whole) << "a reply cut short reads as whole";
                }
                EXPECT_FALSE(cut.left_open);
                EXPECT_TRUE(is_prefix(previous, cut.kept)) << "kept \"" << cut.kept << "\" after \"" << previous << "\"";
                EXPECT_TRUE(is_prefix(cut.kept, body)) << "kept \"" << cut.kept << "\"";
                previous = cut.kept;
            }
            EXPECT_EQ(previous, body);
        }
    }
}
