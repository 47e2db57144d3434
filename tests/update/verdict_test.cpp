// The service's answer in the body of a 2xx reply, read after real exchanges
// over loopback in each framing: what the cycle comes to and the record of
// each host's answer.
#include "agent/agent.h"
#include "diag/diag.h"
#include "platform/platform.h"
#include "support/agent_fixture.h"
#include "support/loopback_server.h"
#include "update/update.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using lines = std::vector<std::string>;

// The myip here is the default of sent in exchange_and_report. The request stays the same when a
// case passes another sent, since that value goes to report_cycle alone.
const char target[] = "/dyn/dyndns.php?hostname=myhost&myip=1.1.1.1";

// Holds the port of the server now in use. Each test sets it after its server listens and before
// the first exchange, because service_at_server reads it when the agent looks up its service.
int server_port = 0;
// Takes the place of getservbyname in the tcpip table, so that the agent connects to the test's
// own server. It ignores the service and protocol asked for.
int service_at_server(const char*, const char*, serv_entry* out)
{
    // A service entry holds its port in network byte order, hence htons.
    out->s_port = htons(static_cast<std::uint16_t>(server_port));
    return 1;
}

// ---- the three framings of a body ---------------------------------------------
// head: the status line and any header lines before the framing's; "": 200.

std::string head_or_ok(const std::string& head, const char* ok)
{
    return head.empty() ? ok : head;
}

// The head must end in its own CRLF, since the framing's header follows it directly and the blank
// line is added here. The length is the body's size in bytes, so a body of "nohost\n" is sent with
// 7.
std::string counted(const std::string& body, const std::string& head = "")
{
    return head_or_ok(head, "HTTP/1.1 200 OK\r\n") + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
}

// In two chunks, cut in the middle, so that a code may lie across them.
std::string chunked(const std::string& body, const std::string& head = "")
{
    std::string out = head_or_ok(head, "HTTP/1.1 200 OK\r\n") + "Transfer-Encoding: chunked\r\n\r\n";
    // A body of "good" is cut into "go" and "od". For one byte half is 0, so the first part is
    // empty and the second holds the byte.
    std::size_t half = body.size() / 2;
    for (const std::string& part : {body.substr(0, half), body.substr(half)}) {
        // A chunk of size zero marks the end of a chunked body, so an empty part must not be
        // written as a chunk. An empty body then consists of the closing chunk alone.
        if (part.empty())
            continue;
        char size[32];
        // Chunk sizes are written in hexadecimal: a part of 26 bytes is announced as 1a.
        std::snprintf(size, sizeof size, "%zx", part.size());
        out += std::string(size) + "\r\n" + part + "\r\n";
    }
    return out + "0\r\n\r\n";
}

// With neither Content-Length nor Transfer-Encoding in the head, the body ends where the
// connection does. A head passed in must therefore bring no framing header of its own.
std::string until_close(const std::string& body, const std::string& head = "")
{
    return head_or_ok(head, "HTTP/1.0 200 OK\r\n") + "Content-Type: text/plain\r\n\r\n" + body;
}

// Lets one list of cases run over each way of sending a body. Default arguments do not pass
// through a function pointer, so callers of reply give the head explicitly, "" for a plain 200.
struct framing {
    const char* name;
    std::string (*reply)(const std::string& body, const std::string& head);
};
const framing framings[] = {{"counted", counted}, {"chunked", chunked}, {"until close", until_close}};

// Turns the outcome into a word so that a failed comparison prints "paused" and not a bare number.
const char* outcome_name(verdict_kind o)
{
    // There is no default label, which lets a compiler warn when verdict_kind gains a value that
    // has no name here. The "?" after the switch covers a value outside the enumeration.
    switch (o) {
    case VERDICT_DONE:
        return "done";
    case VERDICT_FAILED:
        return "failed";
    case VERDICT_PAUSED:
        return "paused";
    case VERDICT_STOPPED:
        return "stopped";
    }
    return "?";
}

// Sets up an agent with one account and the host "myhost", whose name the expected records quote,
// and sends its service lookup to the test's server. Tests script the replies, set server_port and
// then call exchange_and_report once for each reply.
class Verdict : public LoopbackAgentTest {
protected:
    void SetUp() override
    {
        // The base set-up runs first, so that the account and the replaced lookup are written on
        // top of whatever it leaves.
        LoopbackAgentTest::SetUp();
        std::strcpy(agent.userid, "user");
        std::strcpy(agent.password, "secret");
        std::strcpy(agent.hostname, "myhost");
        tcpip.getservbyname = service_at_server;
    }

    // One exchange with the server's next reply, then the cycle's reading of
    // it: what it came to, and the records that the reading alone logged.
    // sent: the myip the update carried, as the target's.
    update_verdict exchange_and_report(lines& records, const char* sent = "1.1.1.1")
    {
        // Lives to the end of the function, so it covers the output of both the exchange and the
        // reading.
        StdoutCapture quiet;
        // The exchange has to come before report_cycle, which is given the status and the sent
        // address but not the body: it reads the body that this exchange left behind.
        std::int32_t status = transact(update_host, target);
        // The log is closed, emptied and opened again between the two steps. Without this the
        // records that transact wrote would stand before those of report_cycle, and the
        // comparisons of whole lists would fail.
        close_log();
        write_file("ZEMORAL.LOG", "");
        open_test_log();
        update_verdict verdict = report_cycle(status, sent);
        // The timestamps change from run to run, so they are taken off before the records are
        // compared as fixed text.
        records = strip_timestamps(log_text());
        // The verdict must carry the status it was given unchanged, whatever outcome the body
        // leads to.
        EXPECT_EQ(verdict.status, status);
        return verdict;
    }
};

}  // namespace

// Each code as the whole body and as the first of several lines, with an
// address after it and without, in each framing.
TEST_F(Verdict, EachCodeInEachFraming)
{
    struct code_case {
        const char* word;
        verdict_kind outcome;
        std::string record;    // with no address after the code
        std::string at = {};   // a success's record before the address, when one follows
    };
    // Successes are logged as plain records, while refusals and pauses carry the error mark in
    // front of the same wording.
    const std::string answered = "Service answered ";
    const std::string error = "*** ERROR - Service answered ";
    // The word is both what the server sends and what the record quotes. Only "good" and "nochg"
    // fill the last field; for the others an address after the code must leave the record as it
    // is.
    const code_case codes[] = {
        {"good", VERDICT_DONE, answered + "\"good\" for \"myhost\": the record is updated.",
         answered + "\"good\" for \"myhost\": the record now points at "},
        {"nochg", VERDICT_DONE,
         answered + "\"nochg\" for \"myhost\": nothing changed, the record already held that address.",
         answered + "\"nochg\" for \"myhost\": nothing changed, the record already pointed at "},
        {"badauth", VERDICT_STOPPED,
         error + "\"badauth\" for \"myhost\": the user id or password was refused: check USERID and PASSWORD."},
        {"!donator", VERDICT_STOPPED,
         error + "\"!donator\" for \"myhost\": the update asks for a feature that this account does not have: "
                 "check MX, BACKMX and WILDCARD."},
        {"notfqdn", VERDICT_STOPPED,
         error + "\"notfqdn\" for \"myhost\": the host name is not a fully qualified domain name: check HOSTNAME."},
        {"nohost", VERDICT_STOPPED,
         error + "\"nohost\" for \"myhost\": the host name is not in this account: check HOSTNAME and USERID."},
        {"numhost", VERDICT_STOPPED,
         error + "\"numhost\" for \"myhost\": too many host names in one update: name fewer in HOSTNAME."},
        {"abuse", VERDICT_STOPPED,
         error + "\"abuse\" for \"myhost\": the service has blocked this host name for abuse: ask the service to "
                 "unblock it."},
        {"badagent", VERDICT_STOPPED,
         error + "\"badagent\" for \"myhost\": the service refuses this agent or its request: ask the service why."},
        {"dnserr", VERDICT_PAUSED,
         error + "\"dnserr\" for \"myhost\": the service's DNS failed, and it asks for a pause of 30 minutes."},
        {"911", VERDICT_PAUSED,
         error + "\"911\" for \"myhost\": the service has a problem of its own, and asks for a pause of 30 minutes."},
        {"badsys", VERDICT_STOPPED,
         error + "\"badsys\" for \"myhost\": the service does not take this kind of update: check that SERVICE is "
                 "its update path."},
        {"!yours", VERDICT_STOPPED,
         error + "\"!yours\" for \"myhost\": the host name belongs to another account: check HOSTNAME and USERID."},
        {"!active", VERDICT_STOPPED,
         error + "\"!active\" for \"myhost\": the host name is not active at the service: activate it there, or "
                 "check HOSTNAME."},
        {"conflict A", VERDICT_STOPPED,
         error + "\"conflict A\" for \"myhost\": the host name holds another record that conflicts with an IPv4 (A) "
                 "record: mend its records at the service."},
        {"conflict AAAA", VERDICT_STOPPED,
         error + "\"conflict AAAA\" for \"myhost\": the host name holds another record that conflicts with an IPv6 "
                 "(AAAA) record: mend its records at the service."},
    };
    // Each shape is joined to each code, which shows that the text around a code does not change
    // which code is read.
    struct shape {
        const char* name;
        // Appended directly to the code, so it brings its own blank, tab or line end.
        std::string after;    // what follows the code
        std::string address;  // the address a success's record names
    };
    const shape shapes[] = {
        {"the whole body", "", ""},
        {"the whole body, with its address", " 192.0.2.7", "192.0.2.7"},
        {"the first of several lines", "\nnohost\ngood 192.0.2.9\n", ""},
        {"the first of several lines, with its address", " 2001:db8::7\r\nbadauth\r\n", "2001:db8::7"},
        {"the whole body, with two addresses", " 192.0.2.7,2001:db8::7", "192.0.2.7 and 2001:db8::7"},
        {"the first of several lines, with two addresses", "\t2001:db8::7,192.0.2.7 \nnohost\n",
         "2001:db8::7 and 192.0.2.7"},
    };
    for (const framing& f : framings) {
        // Holds one reply for each code and shape, 16 times 6 or 96 for a framing. The server
        // hands them out in order, so the loops that fill the script and the loops that make the
        // exchanges must nest alike.
        std::vector<scripted_reply> script;
        for (const code_case& c : codes)
            for (const shape& s : shapes)
                script.push_back({f.reply(c.word + s.after, "")});
        LoopbackServer server(script);
        // An ASSERT, since without a listening server there is no port and each exchange below
        // would fail for that reason alone.
        ASSERT_TRUE(server.listening());
        server_port = server.port();
        for (const code_case& c : codes) {
            for (const shape& s : shapes) {
                SCOPED_TRACE(std::string(c.word) + " as " + s.name + ", " + f.name);
                lines records;
                update_verdict got = exchange_and_report(records);
                EXPECT_STREQ(outcome_name(got.kind), outcome_name(c.outcome));
                std::string record = c.record;
                if (!s.address.empty() && !c.at.empty())
                    record = c.at + s.address + ".";
                // Compares the whole list, so a record for a code on a later line would fail the
                // case too.
                EXPECT_EQ(records, lines{record});
                // The console's cut still shows which code it was.
                if (c.outcome != VERDICT_DONE) {
                    // The search includes both quotes, so the code must lie whole within the cut:
                    // a "conflict AAAA" cannot pass for "conflict A".
                    EXPECT_NE(record.substr(0, CONSOLE_COPY_CUT).find(std::string("\"") + c.word + "\""),
                              std::string::npos);
                }
            }
        }
        // One request for each reply shows that no exchange was repeated or left out. Either would
        // shift the later replies onto the wrong cases.
        EXPECT_EQ(server.requests().size(), script.size());
    }
}

// Several host names get one answer a line, in their order; a body that does
// not begin with a code is read by its status as before; one cut short
// leaves the hosts after its end without an answer; a failure status keeps
// its own record whatever its body says.
TEST_F(Verdict, AnswersOfSeveralHostsAndBodiesOfOtherKinds)
{
    const std::string a_good = "Service answered \"good\" for \"a.example\": the record now points at 192.0.2.7.";
    const std::string b_nochg =
        "Service answered \"nochg\" for \"b.example\": nothing changed, the record already pointed at 192.0.2.7.";
    const std::string c_nohost = "*** ERROR - Service answered \"nohost\" for \"c.example\": the host name is not in "
                                 "this account: check HOSTNAME and USERID.";
    const std::string b_911 = "*** ERROR - Service answered \"911\" for \"b.example\": the service has a problem of "
                              "its own, and asks for a pause of 30 minutes.";
    // Expected both for a host whose line holds no known code and for a host that the body ends
    // before.
    auto unknown = [](const std::string& host) {
        return "*** ERROR - Service gave no known answer for \"" + host + "\": its update is not confirmed.";
    };
    // The blank after the first comma is deliberate: the records must name "b.example" without it.
    const std::string three = "a.example, b.example,c.example";
    // The reply is given as raw text and not as a body with a framing, so that a case can promise
    // more bytes than it sends or send no status at all.
    struct host_case {
        const char* name;
        std::string hostname;
        std::string reply;
        scripted_reply::ending end;
        verdict_kind outcome;
        // Holds one record for each host, in the order of hostname. An empty list means that the
        // reading logged nothing and the status alone decided.
        lines records;
    };
    // One verdict covers all the hosts: "nohost" with "911" comes to stopped, "good" with "911" to
    // paused, and "good" with an unanswered host to failed. An unknown word on the first filled
    // line leaves the whole body to its status, but on a later line it leaves that host
    // unconfirmed. One cut reply promises 40 bytes and sends 15, another promises a chunk of
    // hexadecimal 40, or 64 bytes, and sends 17. In the case of 5000 x's the second code starts
    // after 5006 bytes, past what is kept.
    const host_case cases[] = {
        {"three hosts, three codes", three, counted("good 192.0.2.7\nnochg 192.0.2.7\nnohost\n"),
         scripted_reply::CLOSE, VERDICT_STOPPED, {a_good, b_nochg, c_nohost}},
        {"three hosts in chunks, blank lines between", three,
         chunked("good 192.0.2.7\r\n\r\nnochg 192.0.2.7\r\n  \r\nnohost\r\n"), scripted_reply::CLOSE, VERDICT_STOPPED,
         {a_good, b_nochg, c_nohost}},
        {"a pause for one host", "a.example,b.example", until_close("good 192.0.2.7\n911\n"), scripted_reply::CLOSE,
         VERDICT_PAUSED, {a_good, b_911}},
        {"a refusal outweighs a pause", "c.example,b.example", counted("nohost\n911"), scripted_reply::CLOSE,
         VERDICT_STOPPED,
         {c_nohost, b_911}},
        {"a line of no code for the second host", "a.example,b.example", counted("good 192.0.2.7\nhello\n"),
         scripted_reply::CLOSE, VERDICT_FAILED, {a_good, unknown("b.example")}},
        {"more lines than hosts", "a.example", counted("good 192.0.2.7\nnohost\n"), scripted_reply::CLOSE, VERDICT_DONE,
         {a_good}},
        {"cut short after the code, one host", "a.example",
         "HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\ngood 192.0.2.7\n", scripted_reply::CLOSE, VERDICT_DONE,
         {a_good}},
        {"cut short after the first code, three hosts", three,
         "HTTP/1.1 200 OK\r\nContent-Length: 60\r\n\r\ngood 192.0.2.7\n", scripted_reply::RESET, VERDICT_FAILED,
         {a_good, unknown("b.example"), unknown("c.example")}},
        {"cut short inside a chunk, after the code", "a.example,b.example",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n40\r\ngood 192.0.2.7\nno", scripted_reply::CLOSE,
         VERDICT_FAILED, {a_good, unknown("b.example")}},
        {"a second code past the kept bytes", "a.example,b.example",
         counted("good " + std::string(5000, 'x') + "\ngood\n"), scripted_reply::CLOSE, VERDICT_FAILED,
         {"Service answered \"good\" for \"a.example\": the record is updated.", unknown("b.example")}},
        {"an unknown first word", three, counted("hello good\nnohost\n"), scripted_reply::CLOSE, VERDICT_DONE, {}},
        {"a code in another case", "myhost", counted("Nohost"), scripted_reply::CLOSE, VERDICT_DONE, {}},
        {"a longer word that begins with a code", "myhost", until_close("goodbye\n"), scripted_reply::CLOSE,
         VERDICT_DONE, {}},
        {"an empty body", "myhost", counted(""), scripted_reply::CLOSE, VERDICT_DONE, {}},
        {"a page of HTML", "myhost", until_close("<html><body>nohost</body></html>\n"), scripted_reply::CLOSE,
         VERDICT_DONE, {}},
        {"a code after blank lines", "myhost", counted("\r\n \r\nnohost\r\n"), scripted_reply::CLOSE, VERDICT_STOPPED,
         {"*** ERROR - Service answered \"nohost\" for \"myhost\": the host name is not in this account: check "
          "HOSTNAME and USERID."}},
        {"a failure status with a code", "myhost", "HTTP/1.1 500 Oops\r\nContent-Length: 4\r\n\r\ngood",
         scripted_reply::CLOSE, VERDICT_FAILED, {"*** ERROR - Update of \"myhost\" ended with status 500."}},
        {"no status at all", "myhost", "", scripted_reply::CLOSE, VERDICT_FAILED,
         {"*** ERROR - Update of \"myhost\" ended with status 0."}},
    };
    for (const host_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a server of its own, with a single reply and the ending that the case
        // asks for, so the port has to be set anew each time.
        LoopbackServer server({{c.reply, c.end}});
        ASSERT_TRUE(server.listening());
        server_port = server.port();
        // Clears the bytes behind the new name as well, so that nothing of a longer list from an
        // earlier case remains. The strcpy below checks no length: a new case's hostname must fit
        // the field with its terminator.
        std::memset(agent.hostname, 0, sizeof agent.hostname);
        std::strcpy(agent.hostname, c.hostname.c_str());
        lines records;
        update_verdict got = exchange_and_report(records);
        EXPECT_STREQ(outcome_name(got.kind), outcome_name(c.outcome));
        EXPECT_EQ(records, c.records);
    }
}

// "good 127.0.0.1" is how a service says that it ignored the update of an
// agent it refuses, unless 127.0.0.1 is what the update sent; a code of two
// words needs both; a pair needs an address on each side of its comma.
TEST_F(Verdict, AnswersThatDependOnWhatWasSent)
{
    // Here the record quotes the code together with its address, unlike other answers to "good",
    // which quote the word alone.
    const std::string ignored =
        "*** ERROR - Service answered \"good 127.0.0.1\" for \"myhost\": the service ignored the update, which is its "
        "sign of an agent it refuses: ask the service why.";
    const std::string points_at = "Service answered \"good\" for \"myhost\": the record now points at ";
    struct sent_case {
        const char* name;
        std::string body;
        // The address list that the reading is told was sent, with a comma between the two of a
        // pair, or "" for none.
        const char* sent;
        verdict_kind outcome;
        lines records;
    };
    const sent_case cases[] = {
        {"127.0.0.1, another address sent", "good 127.0.0.1\n", "1.1.1.1", VERDICT_STOPPED, {ignored}},
        {"127.0.0.1, no address sent", "good 127.0.0.1", "", VERDICT_STOPPED, {ignored}},
        {"127.0.0.1, a pair sent without it", "good 127.0.0.1", "192.0.2.1,2001:db8::1", VERDICT_STOPPED, {ignored}},
        {"127.0.0.1 as sent", "good 127.0.0.1", "127.0.0.1", VERDICT_DONE, {points_at + "127.0.0.1."}},
        {"127.0.0.1 as sent in a pair", "good 127.0.0.1", "127.0.0.1,::1", VERDICT_DONE, {points_at + "127.0.0.1."}},
        {"127.0.0.10 is another address", "good 127.0.0.10", "1.1.1.1", VERDICT_DONE, {points_at + "127.0.0.10."}},
        {"127.0.0.1 in a pair", "good 127.0.0.1,::1", "1.1.1.1", VERDICT_DONE, {points_at + "127.0.0.1 and ::1."}},
        {"nochg 127.0.0.1 stays as it was", "nochg 127.0.0.1", "1.1.1.1", VERDICT_DONE,
         {"Service answered \"nochg\" for \"myhost\": nothing changed, the record already pointed at 127.0.0.1."}},
        {"a pair with no address after its comma", "good 192.0.2.7,x 192.0.2.8", "1.1.1.1", VERDICT_DONE,
         {points_at + "192.0.2.8."}},
        {"a pair and a trailing comma", "good 192.0.2.7, 192.0.2.8", "1.1.1.1", VERDICT_DONE,
         {points_at + "192.0.2.8."}},
        {"conflict alone is no code", "conflict\n", "1.1.1.1", VERDICT_DONE, {}},
        {"conflict of another kind is no code", "conflict MX", "1.1.1.1", VERDICT_DONE, {}},
        {"conflict A glued to more is no code", "conflict AA", "1.1.1.1", VERDICT_DONE, {}},
        {"conflict with its kind on the next line is no code", "conflict\nA\n", "1.1.1.1", VERDICT_DONE, {}},
    };
    // The replies are scripted and used in the order of cases, so a case and its reply stay
    // together in each framing.
    for (const framing& f : framings) {
        std::vector<scripted_reply> script;
        for (const sent_case& c : cases)
            script.push_back({f.reply(c.body, "")});
        LoopbackServer server(script);
        ASSERT_TRUE(server.listening());
        server_port = server.port();
        for (const sent_case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", " + f.name);
            lines records;
            update_verdict got = exchange_and_report(records, c.sent);
            EXPECT_STREQ(outcome_name(got.kind), outcome_name(c.outcome));
            EXPECT_EQ(records, c.records);
        }
    }
}

namespace {

// The wall clock of the tests below: Fri, 25 Dec 2026 06:00:00 GMT.
constexpr std::int64_t test_now = 1798178400;

// Fixes the two things that the text of a pause depends on, the present time and the time zone, so
// that its "until" can be compared as a literal. The zone belongs to the whole process and is put
// back afterwards.
class VerdictOnATestClock : public Verdict {
protected:
    void SetUp() override
    {
        Verdict::SetUp();
        // Set after the base set-up so that it is not overwritten. Each pause then counts from
        // 06:00:00, and one of 120 seconds ends at 06:02:00.
        control.wall_clock_s = [] { return test_now; };
        const char* tz = std::getenv("TZ");
        // The value is copied before setenv runs, because the pointer from getenv may no longer
        // hold the old text after that.
        saved_tz_ = tz == nullptr ? "" : tz;
        // Kept apart from the text, since a TZ set to the empty string and a TZ not set at all are
        // both saved as "".
        had_tz_ = tz != nullptr;
        ::setenv("TZ", "UTC0", 1);
        ::tzset();
    }
    void TearDown() override
    {
        // A variable that was not set before is removed again, not left behind as an empty one.
        // The tzset that follows makes the C library take up the restored zone.
        if (had_tz_)
            ::setenv("TZ", saved_tz_.c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
        Verdict::TearDown();
    }

private:
    std::string saved_tz_;
    bool had_tz_ = false;
};

}  // namespace

// A failure status after the request names its usual cause; a 429 is the
// service's pause, as long as its Retry-After says in either form (kept
// within a minute and a day) or 30 minutes without one, and the record says
// until when; in each framing, whatever the body.
TEST_F(VerdictOnATestClock, FailureStatusesAndThePauseOfA429)
{
    const std::string update = "*** ERROR - Update of \"myhost\" ended with status ";
    // The argument carries both the end time and the length in brackets, as the record joins them.
    auto pause = [&](const std::string& until) {
        return update + "429: the service asks for a pause: try again after " + until + ".";
    };
    struct status_case {
        const char* name;
        // Goes to the framing as its head, so each line ends in CRLF. It must not be empty, which
        // would turn the reply into a 200.
        std::string head;
        verdict_kind outcome;
        // In milliseconds, and 0 for an outcome that is no pause: 30 minutes are 1800000, the
        // shortest pause is 60000 and the longest 86400000.
        std::uint64_t pause_ms;
        std::string record;
    };
    // The length is worded in the largest unit that divides it: 120 seconds read "2 minutes", but
    // 90 and 330 stay in seconds. The number of 23 digits exceeds 64 bits and must end at the
    // one-day limit and not wrap round. The value with 70 blanks before its "x" must count as no
    // form, not as the 120 it begins with. A 503 gets no pause even with a Retry-After.
    const status_case cases[] = {
        {"400", "HTTP/1.1 400 Bad Request\r\n", VERDICT_FAILED, 0,
         update + "400: the service could not read the request: check the values of HOSTNAME, MYIP and MX."},
        {"403", "HTTP/1.1 403 Forbidden\r\n", VERDICT_FAILED, 0,
         update + "403: the service forbids the update: check that USERID may update HOSTNAME there."},
        {"404", "HTTP/1.1 404 Not Found\r\n", VERDICT_FAILED, 0,
         update + "404: the path is not the service's update path: check SERVICE."},
        {"another failure keeps its record", "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 120\r\n",
         VERDICT_FAILED, 0, update + "503."},
        {"429 without Retry-After", "HTTP/1.1 429 Too Many Requests\r\n", VERDICT_PAUSED, 1800000,
         pause("Fri Dec 25 06:30:00 2026 (30 minutes, as it named no time)")},
        {"429, seconds", "HTTP/1.1 429 Too Many Requests\r\nRetry-After: 120\r\n", VERDICT_PAUSED, 120000,
         pause("Fri Dec 25 06:02:00 2026 (2 minutes)")},
        {"429, seconds without a blank, in lower case", "HTTP/1.1 429 Too Many Requests\r\nretry-after:90 \r\n",
         VERDICT_PAUSED, 90000, pause("Fri Dec 25 06:01:30 2026 (90 seconds)")},
        {"429, too few seconds", "HTTP/1.1 429 Too Many Requests\r\nRetry-After: 0\r\n", VERDICT_PAUSED, 60000,
         pause("Fri Dec 25 06:01:00 2026 (1 minute, the shortest kept)")},
        {"429, more than a day", "HTTP/1.1 429 Too Many Requests\r\nRetry-After: 99999999999999999999999\r\n",
         VERDICT_PAUSED, 86400000, pause("Sat Dec 26 06:00:00 2026 (1 day, the longest kept)")},
        {"429, a date", "HTTP/1.1 429 Too Many Requests\r\nRetry-After: Fri, 25 Dec 2026 07:00:00 GMT\r\n",
         VERDICT_PAUSED, 3600000, pause("Fri Dec 25 07:00:00 2026 (1 hour)")},
        {"429, a date of the obsolete form with a two-digit year",
         "HTTP/1.1 429 Too Many Requests\r\nRetry-After: Friday, 25-Dec-26 06:10:00 GMT\r\n", VERDICT_PAUSED, 600000,
         pause("Fri Dec 25 06:10:00 2026 (10 minutes)")},
        {"429, a date in asctime's form", "HTTP/1.1 429 Too Many Requests\r\nRetry-After: Fri Dec 25 06:05:30 2026\r\n",
         VERDICT_PAUSED, 330000, pause("Fri Dec 25 06:05:30 2026 (330 seconds)")},
        {"429, a date past", "HTTP/1.1 429 Too Many Requests\r\nRetry-After: Thu, 24 Dec 2026 06:00:00 GMT\r\n",
         VERDICT_PAUSED, 60000, pause("Fri Dec 25 06:01:00 2026 (1 minute, the shortest kept)")},
        {"429, a date next year", "HTTP/1.1 429 Too Many Requests\r\nRetry-After: Fri, 01 Jan 2027 00:00:00 GMT\r\n",
         VERDICT_PAUSED, 86400000, pause("Sat Dec 26 06:00:00 2026 (1 day, the longest kept)")},
        {"429, neither form", "HTTP/1.1 429 Too Many Requests\r\nRetry-After: soon\r\n", VERDICT_PAUSED, 1800000,
         pause("Fri Dec 25 06:30:00 2026 (30 minutes, as its Retry-After is none of its forms)")},
        {"429, a value too long for any form",
         "HTTP/1.1 429 Too Many Requests\r\nRetry-After: 120" + std::string(70, ' ') + "x\r\n", VERDICT_PAUSED, 1800000,
         pause("Fri Dec 25 06:30:00 2026 (30 minutes, as its Retry-After is none of its forms)")},
        {"429, the later of two values", "HTTP/1.1 429 Too Many Requests\r\nRetry-After: 60\r\nRetry-After: 300\r\n",
         VERDICT_PAUSED, 300000, pause("Fri Dec 25 06:05:00 2026 (5 minutes)")},
    };
    // With a period of 0 the record is an error that tells when to try again; the last part of the
    // test sets 1 and expects other words.
    agent.period_hours = 0;
    for (const framing& f : framings) {
        std::vector<scripted_reply> script;
        // Each failure status comes with a body that reports success, so a reading that let the
        // body decide would show up as done.
        for (const status_case& c : cases)
            script.push_back({f.reply("good 192.0.2.7\n", c.head)});
        LoopbackServer server(script);
        ASSERT_TRUE(server.listening());
        server_port = server.port();
        for (const status_case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", " + f.name);
            lines records;
            update_verdict got = exchange_and_report(records);
            EXPECT_STREQ(outcome_name(got.kind), outcome_name(c.outcome));
            EXPECT_EQ(got.pause_ms, c.pause_ms);
            EXPECT_EQ(records, lines{c.record});
        }
    }
    // A periodic agent only holds its next update: a warning says until when.
    agent.period_hours = 1;
    LoopbackServer server({{counted("", "HTTP/1.1 429 Too Many Requests\r\nRetry-After: 120\r\n")}});
    ASSERT_TRUE(server.listening());
    server_port = server.port();
    lines records;
    // The verdict is dropped here because only the wording differs; the helper still checks the
    // status.
    exchange_and_report(records);
    EXPECT_EQ(records, lines{"Status 429 for \"myhost\": the service asks for a pause: no update before Fri Dec 25 "
                             "06:02:00 2026 (2 minutes)."});
}

// The Retry-After forms on their own, where the reply cannot show them.
TEST(RetryAfter, SecondsAndDatesInEachForm)
{
    // The function takes the present time as an argument, so these cases need no fixture, server
    // or time zone.
    struct value_case {
        const char* value;
        // Counted from test_now and not yet kept within a minute and a day: 0 and 86401 come back
        // as they are. A date in the past gives 0, which differs from the -1 of an unreadable
        // value.
        std::int64_t seconds;  // -1: none of the forms
    };
    // The leap day of 2028 is 430 days and 18 hours ahead, which makes 37216800 seconds. The year
    // 76 is exactly 50 years ahead and still reads as 2076, while 77 falls to 1977 and so gives 0.
    // In asctime's form a day of one digit is padded with a second blank, so "Dec  5" is read and
    // "Dec 5" is not.
    const value_case cases[] = {
        {"", -1},
        {"120", 120},
        {"0", 0},
        {"007", 7},
        {"86401", 86401},
        {"-5", -1},
        {"+5", -1},
        {"12a", -1},
        {"1 2", -1},
        {"Fri, 25 Dec 2026 06:00:01 GMT", 1},
        {"Sat, 26 Dec 2026 06:00:00 GMT", 86400},
        {"Tue, 29 Feb 2028 00:00:00 GMT", 37216800},  // a leap day
        {"Mon, 29 Feb 2027 00:00:00 GMT", -1},        // none that year
        {"Fri, 32 Dec 2026 06:00:00 GMT", -1},
        {"Fri, 25 Dec 2026 24:00:00 GMT", -1},
        {"Fri, 25 Dec 2026 06:00:00 UTC", -1},
        {"Fri, 25 Dec 2026 06:00:00 GMT ", -1},
        {"Fri, 25 Foo 2026 06:00:00 GMT", -1},
        {"Fri, 5 Dec 2026 06:00:00 GMT", -1},
        {"Sun, 06 Nov 1994 08:49:37 GMT", 0},  // long past
        {"Friday, 25-Dec-26 06:00:10 GMT", 10},
        {"Sunday, 25-Dec-77 06:00:00 GMT", 0},  // 1977: more than 50 years ahead reads as the century before
        {"Friday, 25-Dec-76 06:00:00 GMT", 1577923200},  // 2076: within 50 years
        {"Fri Dec 25 06:00:05 2026", 5},
        {"Sun Dec  5 06:00:05 2027", 29808005},
        {"Sun Dec 5 06:00:05 2027", -1},
        {"Fri Dec 25 06:00:05 2026 GMT", -1},
    };
    for (const value_case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(retry_after_seconds(c.value, test_now), c.seconds);
    }
    // A null value counts as none of the forms, like the empty string.
    EXPECT_EQ(retry_after_seconds(nullptr, test_now), -1);
    // A wall clock at either end of its range reads a date without overflow.
    EXPECT_EQ(retry_after_seconds("Fri, 25 Dec 2026 06:00:00 GMT", INT64_MAX), 0);
    // The true distance from INT64_MIN to the date does not fit in 64 bits, so no exact number is
    // expected, only one above the longest pause, which a caller's limit then cuts down.
    EXPECT_GT(retry_after_seconds("Friday, 25-Dec-26 06:00:00 GMT", INT64_MIN), RETRY_AFTER_MAX_S);
}
