// The real binary in hostile surroundings: a console that went away, standard
// descriptors closed at start, a log that cannot be written, reply lines at
// the edge of the line buffer, and replies that never end.
#include "support/agent_fixture.h"
#include "support/e2e_checks.h"
#include "support/loopback_server.h"
#include "support/run_agent.h"

#include <algorithm>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const char end_record[] = "Normal Program Termination";
const char too_large[] = "*** ERROR - Reply from \"127.0.0.1\" is larger than 1048576 bytes.";
const char target[] = "/dyn/dyndns.php?hostname=myhost&myip=1.1.1.1&backmx=NO&wildcard=OFF";
const int cap = 1 << 20;
// "HTTP/1.1 200 OK\r\n", "Content-Length: " with seven digits and CR LF, "\r\n"
const int counted_head = 44;

using lines = std::vector<std::string>;

std::string ini_with(int verbose)
{
    return "USERID: joe\nPASSWORD: pw\nHOSTNAME: myhost\nPERIOD: 0\nVERBOSE: " + std::to_string(verbose) + "\n";
}

// The log's records, the socket's number left out: it depends on the
// descriptors that the starting process left open.
lines records_of(const std::string& log)
{
    lines out = e2e::records(log);
    for (std::string& r : out)
        if (r.rfind("Socket number ", 0) == 0)
            r = "Socket number # allocated.";
    return out;
}

bool has(const lines& all, const std::string& one)
{
    return std::find(all.begin(), all.end(), one) != all.end();
}

class Surroundings : public AgentTest {
protected:
    // A directory of its own with the configuration in it.
    std::string make_run_dir(const std::string& name, int verbose)
    {
        std::string run_dir = dir_ + "/" + name;
        EXPECT_EQ(::mkdir(run_dir.c_str(), 0700), 0) << run_dir;
        write_file(run_dir + "/ZEMORAL.INI", ini_with(verbose));
        return run_dir;
    }

    // One run with an ordinary console: what the log holds when nothing goes wrong.
    lines reference_records(const scripted_reply& reply, int verbose)
    {
        LoopbackServer server({reply}, e2e_port);
        EXPECT_TRUE(server.listening()) << "port " << e2e_port << " is taken";
        std::string run_dir = make_run_dir("reference-" + std::to_string(verbose), verbose);
        agent_exit r = run_agent(run_dir, 10000);
        e2e::expect_ran(r, 0);
        return records_of(read_file(run_dir + "/ZEMORAL.LOG"));
    }
};

const scripted_reply ok_reply = {"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ngood"};

}  // namespace

// Fault: SIGPIPE was not ignored, so the first console record after the
// console's reader went away ended the process (status 141) with the log cut
// short and no request sent. Now the console's writes fail and the run goes
// on: the same log, the same request, exit code 0.
TEST_F(Surroundings, ConsoleThatWentAwayNeitherEndsNorChangesTheRun)
{
    for (int verbose : {1, 2}) {
        SCOPED_TRACE("VERBOSE " + std::to_string(verbose));
        lines expected = reference_records(ok_reply, verbose);
        LoopbackServer server({ok_reply}, e2e_port);
        ASSERT_TRUE(server.listening()) << "port " << e2e_port << " is taken";
        std::string run_dir = make_run_dir("gone-" + std::to_string(verbose), verbose);
        int console[2];
        ASSERT_EQ(::pipe2(console, O_CLOEXEC), 0);
        ::close(console[0]);  // the reader is gone before the first record
        pid_t pid = start_agent_with_stdout(run_dir, console[1]);
        ::close(console[1]);
        agent_exit r = wait_agent_process(pid, run_dir, 10000);
        e2e::expect_ran(r, 0);
        ASSERT_EQ(server.requests().size(), 1u);
        EXPECT_EQ(server.requests()[0], expected_request(target, "127.0.0.1", "joe:pw"));
        EXPECT_EQ(records_of(read_file(run_dir + "/ZEMORAL.LOG")), expected) << "the log must stay complete";
    }
}

// Fault: started with standard output and error closed, the log file took
// descriptor 1, so every record went into it twice, and with standard input
// closed too, the console's records went out on the socket. The three are
// now opened on /dev/null first.
TEST_F(Surroundings, ClosedStandardDescriptorsAreTakenByNothingTheAgentOpens)
{
    lines expected = reference_records(ok_reply, 1);
    struct closed_case {
        const char* name;
        bool stdin_open;
    };
    for (const closed_case& c : {closed_case{"1 and 2 closed", true}, closed_case{"0, 1 and 2 closed", false}}) {
        SCOPED_TRACE(c.name);
        LoopbackServer server({ok_reply}, e2e_port);
        ASSERT_TRUE(server.listening()) << "port " << e2e_port << " is taken";
        std::string run_dir = make_run_dir(c.stdin_open ? "closed-12" : "closed-012", 1);
        int in = c.stdin_open ? ::open("/dev/null", O_RDONLY | O_CLOEXEC) : -1;
        pid_t pid = start_agent_with_descriptors(run_dir, {in, -1, -1});
        if (in >= 0)
            ::close(in);
        agent_exit r = wait_agent_process(pid, run_dir, 10000);
        e2e::expect_ran(r, 0);
        ASSERT_EQ(server.requests().size(), 1u);
        EXPECT_EQ(server.requests()[0], expected_request(target, "127.0.0.1", "joe:pw"))
            << "nothing but the request may go out on the socket";
        EXPECT_EQ(records_of(read_file(run_dir + "/ZEMORAL.LOG")), expected) << "each record once";
    }
}

// Fault: with ZEMORAL.LOG on a full device every write failed and nothing said
// so. Now the console says it once, with the error number, and the update goes
// on with the exit code it earns; the console keeps every record.
TEST_F(Surroundings, LogThatCannotBeWrittenIsReportedOnceAndTheUpdateGoesOn)
{
    for (int verbose : {1, 2}) {
        SCOPED_TRACE("VERBOSE " + std::to_string(verbose));
        lines expected = reference_records(ok_reply, verbose);
        expected.insert(expected.begin(), "*** ERROR 28 writing ZEMORAL.LOG.");
        LoopbackServer server({ok_reply}, e2e_port);
        ASSERT_TRUE(server.listening()) << "port " << e2e_port << " is taken";
        std::string run_dir = make_run_dir("full-" + std::to_string(verbose), verbose);
        ASSERT_EQ(::symlink("/dev/full", (run_dir + "/ZEMORAL.LOG").c_str()), 0);
        agent_exit r = run_agent(run_dir, 10000);
        e2e::expect_ran(r, 0);
        ASSERT_EQ(server.requests().size(), 1u);
        EXPECT_EQ(server.requests()[0], expected_request(target, "127.0.0.1", "joe:pw"));
        lines shown = records_of(r.console);
        for (std::string& s : expected)
            s = s.substr(0, 53);
        EXPECT_EQ(shown, expected);
    }
}

// Fault: a line that filled the 2048-byte line buffer without its line end
// left the "\r\n" or "\n" for the next read, which took it for the empty line
// that ends the header block (or for the next header or chunk-size line). A
// line longer than the buffer is now one line: logged and dumped as the part
// held, the rest read and dropped.
TEST_F(Surroundings, LineAtTheEdgeOfTheLineBufferIsOneLine)
{
    enum line_kind { STATUS, HEADER, CHUNK_SIZE };
    for (line_kind kind : {STATUS, HEADER, CHUNK_SIZE}) {
        for (const std::string& eol : {std::string("\r\n"), std::string("\n")}) {
            for (std::size_t length = 2044; length <= 2049; length++) {
                std::string head = kind == STATUS ? "HTTP/1.1 200 " : kind == HEADER ? "X-Long: " : "5;ext=";
                std::string line = head + std::string(length - head.size(), 'v');
                std::string held = (line + eol).substr(0, 2047);
                std::string reply;
                lines want;
                if (kind == STATUS) {
                    reply = line + eol + "Content-Length: 5" + eol + eol + "hello";
                    want = {"SRSP> " + line.substr(0, 70), "SHDR> Content-Length: 5", "SHDR> ", "SBDY> hello"};
                } else if (kind == HEADER) {
                    reply = "HTTP/1.1 200 OK" + eol + line + eol + "Content-Length: 5" + eol + eol + "hello";
                    want = {"SRSP> HTTP/1.1 200 OK", "SHDR> " + line.substr(0, 70), "SHDR> Content-Length: 5",
                            "SHDR> ", "SBDY> hello"};
                } else {
                    reply = "HTTP/1.1 200 OK" + eol + "Transfer-Encoding: chunked" + eol + eol + line + eol +
                            "hello" + eol + "0" + eol + eol;
                    want = {"SRSP> HTTP/1.1 200 OK", "SHDR> Transfer-Encoding: chunked", "SHDR> ", "Chunk Size = 5.",
                            "SBDY> hello", "Chunk Size = 0."};
                }
                want.push_back(end_record);
                SCOPED_TRACE(head + " line of " + std::to_string(length) + " characters and " +
                             (eol.size() == 2 ? "CR LF" : "LF"));
                LoopbackServer server({{reply}}, e2e_port);
                ASSERT_TRUE(server.listening()) << "port " << e2e_port << " is taken";
                std::string run_dir =
                    make_run_dir(std::to_string(kind) + "-" + std::to_string(eol.size()) + "-" + std::to_string(length), 2);
                agent_exit r = run_agent(run_dir, 10000);
                e2e::expect_ran(r, 0);
                EXPECT_EQ(server.requests().size(), 1u);
                std::string log = read_file(run_dir + "/ZEMORAL.LOG");
                EXPECT_EQ(e2e::reply_records(log), want);
                lines blocks = e2e::dumped_bytes(log);
                EXPECT_TRUE(has(blocks, held)) << "the long line is dumped as the part held";
                EXPECT_TRUE(has(blocks, "hello")) << "the body is read where it begins";
                e2e::expect_console_mirrors_log(r.console, log);
            }
        }
    }
}

// Fault: nothing bounded a reply. An endless status line, endless header
// lines, an endless chunked stream or an endless body held the agent for
// ever, filling the log at megabytes a second, and an announced size was
// allocated whole (2 GiB for Content-Length: 2147483647). Now a reply ends at
// 1 MiB, status line, headers and body together: a size that would pass the
// cap is refused before anything is allocated, reading stops at the cap, the
// connection is closed and the run ends with the status it has.
TEST_F(Surroundings, ReplyPastTheCapEndsTheExchange)
{
    const std::string ok = "HTTP/1.1 200 OK\r\n";
    const std::string chunked = ok + "Transfer-Encoding: chunked\r\n\r\n";
    struct cap_case {
        const char* name;
        std::string bytes;
        std::string endless;
        lines first;  // the reply's first records
        const char* answer = nullptr;  // the service's answer read from the body, if any
    };
    const cap_case cases[] = {
        {"an endless status line", "HTTP/1.1 200 ", std::string(4096, 'x'),
         {"SRSP> HTTP/1.1 200 " + std::string(57, 'x')}},
        {"endless header lines", ok, "X-More: yes\r\n", {"SRSP> HTTP/1.1 200 OK", "SHDR> X-More: yes"}},
        {"an endless chunked body", chunked, "5\r\nhello\r\n",
         {"SRSP> HTTP/1.1 200 OK", "SHDR> Transfer-Encoding: chunked", "SHDR> ", "Chunk Size = 5."}},
        {"an endless body read line by line", ok + "\r\n", "good 1.1.1.1\r\n",
         {"SRSP> HTTP/1.1 200 OK", "SHDR> ", "SBDY> good 1.1.1.1"},
         "Service answered \"good\" for \"myhost\": the record now points at 1.1.1.1."},
        {"Content-Length: 2147483647", ok + "Content-Length: 2147483647\r\n\r\n", std::string(4096, 'a'),
         {"SRSP> HTTP/1.1 200 OK", "SHDR> Content-Length: 2147483647", "SHDR> ", too_large}},
        {"a chunk of 2147483647 bytes", chunked + "7FFFFFFF\r\n", std::string(4096, 'a'),
         {"SRSP> HTTP/1.1 200 OK", "SHDR> Transfer-Encoding: chunked", "SHDR> ", "Chunk Size = 2147483647.",
          too_large}},
        {"a content length one byte past the cap",
         ok + "Content-Length: " + std::to_string(cap - counted_head + 1) + "\r\n\r\n", std::string(4096, 'a'),
         {"SRSP> HTTP/1.1 200 OK", "SHDR> Content-Length: 1048533", "SHDR> ", too_large}},
    };
    for (const cap_case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer server({{c.bytes, scripted_reply::HANG, 0, true, false, c.endless}}, e2e_port);
        ASSERT_TRUE(server.listening()) << "port " << e2e_port << " is taken";
        std::string run_dir = make_run_dir(std::to_string(&c - cases), 1);
        agent_exit r = run_agent(run_dir, 10000);
        e2e::expect_ran(r, 0);
        EXPECT_EQ(server.requests().size(), 1u) << "a 200 is not repeated";
        std::string log = read_file(run_dir + "/ZEMORAL.LOG");
        lines got = e2e::reply_records(log);
        ASSERT_GE(got.size(), c.first.size() + 1);
        EXPECT_EQ(lines(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(c.first.size())), c.first);
        lines end = {too_large, end_record};
        if (c.answer != nullptr)
            end.insert(end.begin() + 1, c.answer);
        EXPECT_EQ(lines(got.end() - static_cast<std::ptrdiff_t>(end.size()), got.end()), end);
        EXPECT_LT(log.size(), 8u << 20) << "the log of one exchange stays within a few megabytes";
        ASSERT_TRUE(server.wait_for_connections(1, 5000)) << "the agent never stopped taking the reply";
        ASSERT_EQ(server.endless_sent().size(), 1u);
        EXPECT_LT(server.endless_sent()[0], std::size_t{cap} + (16u << 20)) << "the agent read past the cap";
        e2e::expect_console_mirrors_log(r.console, log);
    }
}

// Replies that reach the cap exactly are read as before: a counted body that
// ends on the cap's last byte, and a body read line by line whose peer closes
// there. One byte more is too large.
TEST_F(Surroundings, ReplyOfExactlyTheCapIsReadAsBefore)
{
    const std::string ok = "HTTP/1.1 200 OK\r\n";
    struct edge_case {
        const char* name;
        std::string reply;
        scripted_reply::ending end;
        bool within;
    };
    auto counted = [&](int extra) {
        std::string head = ok + "Content-Length: " + std::to_string(cap - counted_head + extra) + "\r\n\r\n";
        return head + std::string(static_cast<std::size_t>(cap) - head.size() + static_cast<std::size_t>(extra), 'a');
    };
    auto by_lines = [&](int extra) {
        std::string reply = ok + "\r\n";
        while (reply.size() + 2048 < static_cast<std::size_t>(cap))
            reply += std::string(1000, 'b') + "\r\n";
        return reply + std::string(static_cast<std::size_t>(cap) - reply.size() + static_cast<std::size_t>(extra), 'c');
    };
    const edge_case cases[] = {
        {"a counted body that ends on the cap", counted(0) + "trailing", scripted_reply::HANG, true},
        {"a body read line by line that ends on the cap", by_lines(0), scripted_reply::CLOSE, true},
        {"a body read line by line one byte past the cap", by_lines(1), scripted_reply::CLOSE, false},
    };
    ASSERT_EQ(counted(0).find("\r\n\r\n") + 4, std::size_t{counted_head});
    for (const edge_case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer server({{c.reply, c.end}}, e2e_port);
        ASSERT_TRUE(server.listening()) << "port " << e2e_port << " is taken";
        std::string run_dir = make_run_dir(std::to_string(&c - cases), 1);
        agent_exit r = run_agent(run_dir, 10000);
        e2e::expect_ran(r, 0);
        lines got = e2e::records(read_file(run_dir + "/ZEMORAL.LOG"));
        EXPECT_EQ(has(got, too_large), !c.within);
        EXPECT_EQ(got.back(), end_record);
    }
}
