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
#include <cstring>

namespace {

using lines = std::vector<std::string>;

const char target[] = "/dyn/dyndns.php?hostname=myhost&myip=1.1.1.1";

int server_port = 0;
int service_at_server(const char*, const char*, serv_entry* out)
{
    out->s_port = htons(static_cast<std::uint16_t>(server_port));
    return 1;
}

// ---- the three framings of a body ---------------------------------------------

std::string counted(const std::string& body)
{
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// In two chunks, cut in the middle, so that a code may lie across them.
std::string chunked(const std::string& body)
{
    std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    std::size_t half = body.size() / 2;
    for (const std::string& part : {body.substr(0, half), body.substr(half)}) {
        if (part.empty())
            continue;
        char size[32];
        std::snprintf(size, sizeof size, "%zx", part.size());
        out += std::string(size) + "\r\n" + part + "\r\n";
    }
    return out + "0\r\n\r\n";
}

std::string until_close(const std::string& body)
{
    return "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n" + body;
}

struct framing {
    const char* name;
    std::string (*reply)(const std::string& body);
};
const framing framings[] = {{"counted", counted}, {"chunked", chunked}, {"until close", until_close}};

const char* outcome_name(cycle_outcome o)
{
    switch (o) {
    case CYCLE_DONE:
        return "done";
    case CYCLE_FAILED:
        return "failed";
    case CYCLE_PAUSED:
        return "paused";
    case CYCLE_STOPPED:
        return "stopped";
    }
    return "?";
}

class Verdict : public LoopbackAgentTest {
protected:
    void SetUp() override
    {
        LoopbackAgentTest::SetUp();
        std::strcpy(agent.userid, "user");
        std::strcpy(agent.password, "secret");
        std::strcpy(agent.hostname, "myhost");
        tcpip.getservbyname = service_at_server;
    }

    // One exchange with the server's next reply, then the cycle's reading of
    // it: what it came to, and the records that the reading alone logged.
    cycle_outcome exchange_and_report(lines& records)
    {
        StdoutCapture quiet;
        std::int32_t status = transact(update_host, target);
        close_log();
        write_file("ZEMORAL.LOG", "");
        open_test_log();
        report_cycle(status);
        records = strip_timestamps(log_text());
        return agent.cycle_result;
    }
};

}  // namespace

// Each code as the whole body and as the first of several lines, with an
// address after it and without, in each framing.
TEST_F(Verdict, EachCodeInEachFraming)
{
    struct code_case {
        const char* word;
        cycle_outcome outcome;
        std::string record;    // with no address after the code
        std::string at = {};   // a success's record before the address, when one follows
    };
    const std::string answered = "Service answered ";
    const std::string error = "*** ERROR - Service answered ";
    const code_case codes[] = {
        {"good", CYCLE_DONE, answered + "\"good\" for \"myhost\": the record is updated.",
         answered + "\"good\" for \"myhost\": the record now points at "},
        {"nochg", CYCLE_DONE,
         answered + "\"nochg\" for \"myhost\": nothing changed, the record already held that address.",
         answered + "\"nochg\" for \"myhost\": nothing changed, the record already pointed at "},
        {"badauth", CYCLE_STOPPED,
         error + "\"badauth\" for \"myhost\": the user id or password was refused: check USERID and PASSWORD."},
        {"!donator", CYCLE_STOPPED,
         error + "\"!donator\" for \"myhost\": the update asks for a feature that this account does not have: "
                 "check MX, BACKMX and WILDCARD."},
        {"notfqdn", CYCLE_STOPPED,
         error + "\"notfqdn\" for \"myhost\": the host name is not a fully qualified domain name: check HOSTNAME."},
        {"nohost", CYCLE_STOPPED,
         error + "\"nohost\" for \"myhost\": the host name is not in this account: check HOSTNAME and USERID."},
        {"numhost", CYCLE_STOPPED,
         error + "\"numhost\" for \"myhost\": too many host names in one update: name fewer in HOSTNAME."},
        {"abuse", CYCLE_STOPPED,
         error + "\"abuse\" for \"myhost\": the service has blocked this host name for abuse: ask the service to "
                 "unblock it."},
        {"badagent", CYCLE_STOPPED,
         error + "\"badagent\" for \"myhost\": the service refuses this agent or its request: ask the service why."},
        {"dnserr", CYCLE_PAUSED,
         error + "\"dnserr\" for \"myhost\": the service's DNS failed, and it asks for a pause of 30 minutes."},
        {"911", CYCLE_PAUSED,
         error + "\"911\" for \"myhost\": the service has a problem of its own, and asks for a pause of 30 minutes."},
    };
    struct shape {
        const char* name;
        std::string after;    // what follows the code
        std::string address;  // the address a success's record names
    };
    const shape shapes[] = {
        {"the whole body", "", ""},
        {"the whole body, with its address", " 192.0.2.7", "192.0.2.7"},
        {"the first of several lines", "\nnohost\ngood 192.0.2.9\n", ""},
        {"the first of several lines, with its address", " 2001:db8::7\r\nbadauth\r\n", "2001:db8::7"},
    };
    for (const framing& f : framings) {
        std::vector<scripted_reply> script;
        for (const code_case& c : codes)
            for (const shape& s : shapes)
                script.push_back({f.reply(c.word + s.after)});
        LoopbackServer server(script);
        ASSERT_TRUE(server.listening());
        server_port = server.port();
        for (const code_case& c : codes) {
            for (const shape& s : shapes) {
                SCOPED_TRACE(std::string(c.word) + " as " + s.name + ", " + f.name);
                lines records;
                cycle_outcome got = exchange_and_report(records);
                EXPECT_STREQ(outcome_name(got), outcome_name(c.outcome));
                std::string record = c.record;
                if (!s.address.empty() && !c.at.empty())
                    record = c.at + s.address + ".";
                EXPECT_EQ(records, lines{record});
            }
        }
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
    auto unknown = [](const std::string& host) {
        return "*** ERROR - Service gave no known answer for \"" + host + "\": its update is not confirmed.";
    };
    const std::string three = "a.example, b.example,c.example";
    struct host_case {
        const char* name;
        std::string hostname;
        std::string reply;
        scripted_reply::ending end;
        cycle_outcome outcome;
        lines records;
    };
    const host_case cases[] = {
        {"three hosts, three codes", three, counted("good 192.0.2.7\nnochg 192.0.2.7\nnohost\n"),
         scripted_reply::CLOSE, CYCLE_STOPPED, {a_good, b_nochg, c_nohost}},
        {"three hosts in chunks, blank lines between", three,
         chunked("good 192.0.2.7\r\n\r\nnochg 192.0.2.7\r\n  \r\nnohost\r\n"), scripted_reply::CLOSE, CYCLE_STOPPED,
         {a_good, b_nochg, c_nohost}},
        {"a pause for one host", "a.example,b.example", until_close("good 192.0.2.7\n911\n"), scripted_reply::CLOSE,
         CYCLE_PAUSED, {a_good, b_911}},
        {"a refusal outweighs a pause", "c.example,b.example", counted("nohost\n911"), scripted_reply::CLOSE,
         CYCLE_STOPPED,
         {c_nohost, b_911}},
        {"a line of no code for the second host", "a.example,b.example", counted("good 192.0.2.7\nhello\n"),
         scripted_reply::CLOSE, CYCLE_FAILED, {a_good, unknown("b.example")}},
        {"more lines than hosts", "a.example", counted("good 192.0.2.7\nnohost\n"), scripted_reply::CLOSE, CYCLE_DONE,
         {a_good}},
        {"cut short after the code, one host", "a.example",
         "HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\ngood 192.0.2.7\n", scripted_reply::CLOSE, CYCLE_DONE, {a_good}},
        {"cut short after the first code, three hosts", three,
         "HTTP/1.1 200 OK\r\nContent-Length: 60\r\n\r\ngood 192.0.2.7\n", scripted_reply::RESET, CYCLE_FAILED,
         {a_good, unknown("b.example"), unknown("c.example")}},
        {"cut short inside a chunk, after the code", "a.example,b.example",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n40\r\ngood 192.0.2.7\nno", scripted_reply::CLOSE,
         CYCLE_FAILED, {a_good, unknown("b.example")}},
        {"a second code past the kept bytes", "a.example,b.example",
         counted("good " + std::string(5000, 'x') + "\ngood\n"), scripted_reply::CLOSE, CYCLE_FAILED,
         {"Service answered \"good\" for \"a.example\": the record is updated.", unknown("b.example")}},
        {"an unknown first word", three, counted("hello good\nnohost\n"), scripted_reply::CLOSE, CYCLE_DONE, {}},
        {"a code in another case", "myhost", counted("Nohost"), scripted_reply::CLOSE, CYCLE_DONE, {}},
        {"a longer word that begins with a code", "myhost", until_close("goodbye\n"), scripted_reply::CLOSE,
         CYCLE_DONE, {}},
        {"an empty body", "myhost", counted(""), scripted_reply::CLOSE, CYCLE_DONE, {}},
        {"a page of HTML", "myhost", until_close("<html><body>nohost</body></html>\n"), scripted_reply::CLOSE,
         CYCLE_DONE, {}},
        {"a code after blank lines", "myhost", counted("\r\n \r\nnohost\r\n"), scripted_reply::CLOSE, CYCLE_STOPPED,
         {"*** ERROR - Service answered \"nohost\" for \"myhost\": the host name is not in this account: check "
          "HOSTNAME and USERID."}},
        {"a failure status with a code", "myhost", "HTTP/1.1 500 Oops\r\nContent-Length: 4\r\n\r\ngood",
         scripted_reply::CLOSE, CYCLE_FAILED, {"*** ERROR - Update of \"myhost\" ended with status 500."}},
        {"no status at all", "myhost", "", scripted_reply::CLOSE, CYCLE_FAILED,
         {"*** ERROR - Update of \"myhost\" ended with status 0."}},
    };
    for (const host_case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer server({{c.reply, c.end}});
        ASSERT_TRUE(server.listening());
        server_port = server.port();
        std::memset(agent.hostname, 0, sizeof agent.hostname);
        std::strcpy(agent.hostname, c.hostname.c_str());
        lines records;
        cycle_outcome got = exchange_and_report(records);
        EXPECT_STREQ(outcome_name(got), outcome_name(c.outcome));
        EXPECT_EQ(records, c.records);
    }
}
