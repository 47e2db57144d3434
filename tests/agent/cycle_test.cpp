// The update cycle, start-up and termination, with transact and the sleep
// replaced by recorders. This program does not link the real transact.
#include "agent/agent.h"
#include "config/config.h"
#include "diag/diag.h"
#include "net/net.h"
#include "platform/platform.h"
#include "support/agent_fixture.h"
#include "update/update.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <pthread.h>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// What the cycle did, in order: "T" for an exchange, "S<ms>" for a sleep.
std::vector<std::string> events;

struct transact_call {
    const char* host;
    std::string target;
};
std::vector<transact_call> calls;
std::deque<std::int32_t> statuses;  // scripted answers; 200 once used up
std::deque<std::string> bodies;     // the body of each answer; empty once used up
std::deque<std::string> retry_afters;  // the Retry-After of each answer; none once used up
std::int64_t wall_now = 0;          // the wall clock, which the sleeps move on
std::vector<std::uint64_t> exchange_times;  // control.clock_ms() at each exchange
std::uint64_t test_now = 0;  // the following tests' clock
std::vector<std::uint64_t> updates_at;  // test_now at each exchange

struct sleep_record {
    std::uint64_t count = 0;
    std::uint64_t total_ms = 0;
    std::uint32_t longest = 0;
    std::uint32_t shortest = UINT32_MAX;
};
sleep_record sleeps;
std::uint64_t stop_after_sleeps = 1;  // clears running at this sleep

void fake_sleep(std::uint32_t ms)
{
    sleeps.count++;
    sleeps.total_ms += ms;
    sleeps.longest = std::max(sleeps.longest, ms);
    sleeps.shortest = std::min(sleeps.shortest, ms);
    wall_now += ms / 1000;
    if (events.size() < 100)
        events.push_back("S" + std::to_string(ms));
    if (sleeps.count == stop_after_sleeps)
        agent.running.store(0);
}

}  // namespace

std::int32_t transact(const char* host, const char* request_target)
{
    calls.push_back({host, request_target});
    events.push_back("T");
    exchange_times.push_back(control.clock_ms());
    updates_at.push_back(test_now);
    std::string body;
    if (!bodies.empty()) {
        body = bodies.front();
        bodies.pop_front();
    }
    std::memset(agent.reply_body, 0, sizeof agent.reply_body);
    agent.reply_body_len = static_cast<std::int32_t>(std::min(body.size(), sizeof agent.reply_body));
    std::memcpy(agent.reply_body, body.data(), static_cast<std::size_t>(agent.reply_body_len));
    std::memset(agent.reply_retry_after, 0, sizeof agent.reply_retry_after);
    if (!retry_afters.empty()) {
        std::strncpy(agent.reply_retry_after, retry_afters.front().c_str(), sizeof agent.reply_retry_after - 1);
        retry_afters.pop_front();
    }
    if (statuses.empty())
        return 200;
    std::int32_t s = statuses.front();
    statuses.pop_front();
    return s;
}

// The check service of the following tests below: every ask answered with
// check_answer, its time kept; the other tests ask none.
bool checks_allowed = false;
std::string check_answer;
std::vector<std::uint64_t> checks_at;

std::int32_t check_request(const url_parts&)
{
    if (!checks_allowed) {
        ADD_FAILURE() << "an address check in a cycle test";
        return 0;
    }
    checks_at.push_back(test_now);
    std::memset(agent.reply_body, 0, sizeof agent.reply_body);
    agent.reply_body_len = static_cast<std::int32_t>(check_answer.size());
    std::memcpy(agent.reply_body, check_answer.data(), check_answer.size());
    return 200;
}

namespace {

void set_text(char* field, std::size_t size, const std::string& value)
{
    std::memset(field, 0, size);
    std::strncpy(field, value.c_str(), size - 1);
}
#define SET(field, value) set_text(agent.field, sizeof agent.field, value)

class Cycle : public AgentTest {
protected:
    void SetUp() override
    {
        AgentTest::SetUp();
        events.clear();
        calls.clear();
        statuses.clear();
        bodies.clear();
        retry_afters.clear();
        sleeps = {};
        stop_after_sleeps = 1;
        control.DosSleep = fake_sleep;
        wall_now = 1798178400;  // Fri, 25 Dec 2026 06:00:00 GMT
        control.wall_clock_s = [] { return wall_now; };
        checks_allowed = false;
        check_answer.clear();
        exchange_times.clear();
        SET(userid, "joe");
        SET(password, "pw");
        SET(hostname, "h");
    }

    // A log of its own for the next case of a table.
    void fresh_log()
    {
        ::unlink("ZEMORAL.LOG");
        open_test_log();
    }

    // The agent running in the given mode with nothing recorded yet, to be
    // stopped at the given sleep.
    void start_running(std::int32_t period, std::uint64_t stop_at_sleep)
    {
        events.clear();
        sleeps = {};
        stop_after_sleeps = stop_at_sleep;
        agent.running.store(1);
        agent.period_hours = period;
    }

    // The cycle run to the agent's end with the console held back: its exit code.
    int cycle_to_end()
    {
        StdoutCapture capture;
        update_cycle();
        return end_agent();
    }

    // The log's records, without their timestamps.
    std::vector<std::string> log_records() { return strip_timestamps(read_file(dir_ + "/ZEMORAL.LOG")); }

    std::string target()
    {
        char buf[REQUEST_TARGET_SIZE];
        build_request_target(buf, sizeof buf);
        return buf;
    }

    // Every call went to the update host with the same target as the first.
    void expect_same_calls(std::size_t n, const std::string& target)
    {
        ASSERT_EQ(calls.size(), n);
        for (const transact_call& c : calls) {
            EXPECT_STREQ(c.host, update_host);
            EXPECT_EQ(c.target, target);
        }
    }
};

const std::string path = "/dyn/dyndns.php";

}  // namespace

TEST_F(Cycle, RequestTargetOfTheConfiguredFields)
{
    struct target_case {
        const char* name;
        std::string hostname, tld, myip, mx, backmx, wildcard;
        std::string query;
    } cases[] = {
        {"required fields only", "H", "", "1.1.1.1", "", "NO", "OFF",
         "?hostname=H&myip=1.1.1.1&backmx=NO&wildcard=OFF"},
        {"tld and mx too", "my.host", "org", "10.0.0.1", "mail", "YES", "ON",
         "?hostname=my.host&tld=org&myip=10.0.0.1&mx=mail&backmx=YES&wildcard=ON"},
        {"empty myip left out with its key", "h", "", "", "", "NO", "OFF", "?hostname=h&backmx=NO&wildcard=OFF"},
        {"only the last field", "", "", "", "", "", "OFF", "?wildcard=OFF"},
        {"first present field takes the question mark", "", "org", "1.1.1.1", "", "", "",
         "?tld=org&myip=1.1.1.1"},
        {"no field at all", "", "", "", "", "", "", ""},
        {"blanks inside values unchanged", "my host", "", "1.1.1.1", "mail server", "YES PLE", "OFF",
         "?hostname=my host&myip=1.1.1.1&mx=mail server&backmx=YES PLE&wildcard=OFF"},
        {"no escaping of any byte", "a&b=c?d%20", "", "1.1.1.1", "x#y", "NO", "OFF",
         "?hostname=a&b=c?d%20&myip=1.1.1.1&mx=x#y&backmx=NO&wildcard=OFF"},
        {"first byte not graph: left out", " h", "\tx", "\x80" "1.1.1.1", "\x7F" "m", "NO", "OFF",
         "?backmx=NO&wildcard=OFF"},
        {"graph first byte, anything after", "h\x80", "", "1.1.1.1", "", "NO", "OFF",
         "?hostname=h\x80&myip=1.1.1.1&backmx=NO&wildcard=OFF"},
    };
    for (const target_case& c : cases) {
        SCOPED_TRACE(c.name);
        SET(hostname, c.hostname);
        SET(tld, c.tld);
        SET(myip, c.myip);
        SET(mx, c.mx);
        SET(backmx, c.backmx);
        SET(wildcard, c.wildcard);
        EXPECT_EQ(target(), path + c.query);
    }
}

TEST_F(Cycle, LongestConfigurationGivesTheWhole580CharacterTarget)
{
    const std::string h(127, 'h'), t(127, 't'), i(127, 'i'), m(127, 'm');
    SET(hostname, h);
    SET(tld, t);
    SET(myip, i);
    SET(mx, m);
    SET(backmx, "BBBBBBB");
    SET(wildcard, "WWWWWWW");
    const std::string expected =
        path + "?hostname=" + h + "&tld=" + t + "&myip=" + i + "&mx=" + m + "&backmx=BBBBBBB&wildcard=WWWWWWW";
    ASSERT_EQ(expected.size(), 580u);
    EXPECT_EQ(target(), expected);

    // And that is what the cycle sends.
    agent.period_hours = 0;
    update_cycle();
    expect_same_calls(1, expected);
}

TEST_F(Cycle, RequestTargetNeverOverrunsItsBuffer)
{
    constexpr int CANARY = 32;
    SET(hostname, std::string(127, 'h'));
    SET(tld, "org");
    const std::string whole = target();
    for (int size : {1, 2, 8, 15, 16, 17, 40, 100, 160, 200}) {
        SCOPED_TRACE(testing::Message() << "buffer of " << size);
        std::vector<char> buf(static_cast<std::size_t>(size + CANARY), '#');
        int fits = build_request_target(buf.data(), size);
        std::size_t len = ::strnlen(buf.data(), static_cast<std::size_t>(size));
        ASSERT_LT(len, static_cast<std::size_t>(size)) << "target not terminated inside its buffer";
        EXPECT_EQ(fits, whole.size() < static_cast<std::size_t>(size) ? 1 : 0);
        EXPECT_EQ(std::string(buf.data(), len), fits ? whole : "") << "a target cut short was left behind";
        for (int k = 0; k < CANARY; k++)
            ASSERT_EQ(buf[static_cast<std::size_t>(size + k)], '#') << "written past the buffer at " << size + k;
    }
}

TEST_F(Cycle, SingleModeMakesOneExchangeAndNoSleep)
{
    for (std::int32_t period : {0, -3, INT32_MIN}) {
        SCOPED_TRACE(testing::Message() << "PERIOD " << period);
        calls.clear();
        sleeps = {};
        agent.running.store(1);
        agent.period_hours = period;
        update_cycle();
        expect_same_calls(1, path + "?hostname=h&myip=1.1.1.1&backmx=NO&wildcard=OFF");
        EXPECT_EQ(sleeps.count, 0u) << "single mode never sleeps";
        EXPECT_EQ(agent.running.load(), 0) << "single mode clears running";
    }
}

TEST_F(Cycle, Status401IsRepeatedExactlyOnce)
{
    struct status_case {
        std::deque<std::int32_t> script;
        std::size_t calls;
    } cases[] = {
        {{401, 200}, 2}, {{401, 401, 401}, 2}, {{401, 0}, 2}, {{0, 401}, 1},
        {{200, 401}, 1}, {{500, 401}, 1},      {{-401, 401}, 1}, {{402, 401}, 1},
    };
    agent.period_hours = 0;
    const std::string expected = target();
    for (const status_case& c : cases) {
        SCOPED_TRACE(testing::Message() << "first status " << c.script.front());
        calls.clear();
        statuses = c.script;
        agent.running.store(1);
        update_cycle();
        expect_same_calls(c.calls, expected);
    }
}

TEST_F(Cycle, PeriodicModeSleepsThePeriodAndSendsTheSameTarget)
{
    struct period_case {
        std::int32_t hours;
        std::uint32_t ms;
    } cases[] = {{1, 3600000u}, {6, 21600000u}, {24, 86400000u}, {1193, 4294800000u}};
    for (const period_case& c : cases) {
        SCOPED_TRACE(testing::Message() << "PERIOD " << c.hours);
        events.clear();
        calls.clear();
        sleeps = {};
        stop_after_sleeps = 3;
        agent.running.store(1);
        agent.period_hours = c.hours;
        update_cycle();
        const std::string s = "S" + std::to_string(c.ms);
        EXPECT_EQ(events, (std::vector<std::string>{"T", s, "T", s, "T", s}));
        expect_same_calls(3, path + "?hostname=h&myip=1.1.1.1&backmx=NO&wildcard=OFF");
    }
}

TEST_F(Cycle, StatusOfOneCycleDoesNotCarryIntoTheNext)
{
    open_test_log();
    agent.period_hours = 2;
    stop_after_sleeps = 4;
    statuses = {401, 401, 200, 401, 0, 0};
    {
        StdoutCapture capture;
        update_cycle();
    }
    EXPECT_EQ(events, (std::vector<std::string>{"T", "T", "S7200000", "T", "S7200000", "T", "T", "S7200000", "T",
                                                "S7200000"}));
    expect_same_calls(6, target());
    // At VERBOSE 0 each failed cycle shows, by the status that ended it; the good one does not.
    EXPECT_EQ(strip_timestamps(log_text()),
              (std::vector<std::string>{"*** ERROR - Update of \"h\" ended with status 401.",
                                        "*** ERROR - The service refused the credentials: check USERID and PASSWORD in \"ZEMORAL.INI\".",
                                        "*** ERROR - Update of \"h\" ended with status 0.",
                                        "*** ERROR - Update of \"h\" ended with status 0."}));
}

// A single update ends with 0 only after a status from 200 to 299; any other
// end is logged, by the status of the repeat when there was one, and gives 8.
TEST_F(Cycle, SingleUpdateOutside2xxIsLoggedAndEndsWith8)
{
    struct end_case {
        std::deque<std::int32_t> script;
        int code;
        std::int32_t logged;  // the status in the error record, when code is 8
    } cases[] = {
        {{200}, 0, 0},   {{204}, 0, 0},   {{299}, 0, 0},   {{401, 200}, 0, 0}, {{401, 401}, 8, 401},
        {{401, 0}, 8, 0}, {{0}, 8, 0},    {{199}, 8, 199}, {{300}, 8, 300},    {{500}, 8, 500},
        {{-200}, 8, -200},
    };
    agent.period_hours = 0;
    control.DosWaitThread = [](int*, unsigned long) -> unsigned long { return 0; };
    for (const end_case& c : cases) {
        SCOPED_TRACE(testing::Message() << "first status " << c.script.front() << ", " << c.script.size()
                                        << " scripted");
        fresh_log();
        statuses = c.script;
        agent.running.store(1);
        const int code = cycle_to_end();
        EXPECT_EQ(code, c.code);
        std::vector<std::string> expected;
        if (c.code != 0)
            expected.push_back("*** ERROR - Update of \"h\" ended with status " + std::to_string(c.logged) + ".");
        if (c.logged == 401)
            expected.push_back("*** ERROR - The service refused the credentials: check USERID and PASSWORD in \"ZEMORAL.INI\".");
        expected.push_back("Normal Program Termination");
        EXPECT_EQ(log_records(), expected);
    }
}

// A 2xx reply is read by the service's answer when its body begins with one
// of the codes: a refusal for good ends the agent at once with 6, in periodic
// mode too, and sends nothing more; a pause fails a single update (8) and
// leaves a periodic agent to its next cycle; a failure status keeps its record.
TEST_F(Cycle, ServiceAnswerDecidesWhatFollows)
{
    const std::string stop = "The agent stops: no further update until its configuration is mended.";
    const std::string nohost =
        "*** ERROR - Service answered \"nohost\" for \"h\": the host name is not in this account: check HOSTNAME and "
        "USERID.";
    const std::string pause = "*** ERROR - Service answered \"911\" for \"h\": the service has a problem of its own, "
                              "and asks for a pause of 30 minutes.";
    struct answer_case {
        const char* name;
        std::int32_t period;
        std::deque<std::int32_t> script;
        std::deque<std::string> bodies;
        std::vector<std::string> events;
        int code;
        std::vector<std::string> logged;  // before "Normal Program Termination", at VERBOSE 0
    } cases[] = {
        {"single update, nohost", 0, {200}, {"nohost"}, {"T"}, 6, {nohost, stop}},
        {"periodic, nohost: no sleep, no second update", 1, {200}, {"nohost\n"}, {"T"}, 6, {nohost, stop}},
        {"periodic, 401 then badauth", 6, {401, 200}, {"badauth", "badauth"}, {"T", "T"}, 6,
         {"*** ERROR - Service answered \"badauth\" for \"h\": the user id or password was refused: check USERID and "
          "PASSWORD.",
          stop}},
        {"periodic, 911: the next cycle comes", 1, {200, 200}, {"911", "good"}, {"T", "S3600000", "T", "S3600000"}, 0,
         {pause}},
        {"single update, 911", 0, {200}, {"911\r\n"}, {"T"}, 8, {pause}},
        {"single update, dnserr", 0, {200}, {"dnserr"}, {"T"}, 8,
         {"*** ERROR - Service answered \"dnserr\" for \"h\": the service's DNS failed, and it asks for a pause of 30 "
          "minutes."}},
        {"single update, good", 0, {200}, {"good 192.0.2.1"}, {"T"}, 0, {}},
        {"a body in no code reads as before", 0, {200}, {"<html>ok</html>"}, {"T"}, 0, {}},
        {"a failure status: its body is not read", 1, {401, 401, 500}, {"badauth", "badauth", "nohost"},
         {"T", "T", "S3600000", "T", "S3600000"}, 8,
         {"*** ERROR - Update of \"h\" ended with status 401.", "*** ERROR - The service refused the credentials: check USERID and PASSWORD in \"ZEMORAL.INI\".",
          "*** ERROR - Update of \"h\" ended with status 500."}},
    };
    control.DosWaitThread = [](int*, unsigned long) -> unsigned long { return 0; };
    for (const answer_case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_log();
        statuses = c.script;
        bodies = c.bodies;
        start_running(c.period, 2);
        const int code = cycle_to_end();
        EXPECT_EQ(events, c.events);
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(agent.running.load(), 0);
        std::vector<std::string> expected = c.logged;
        expected.push_back("Normal Program Termination");
        EXPECT_EQ(log_records(), expected);
    }
}

// The service asks for no update for 30 minutes after "911" or "dnserr": on
// the test's own clock, which only the sleeps move on, the next exchange
// comes no earlier, at whatever period, and the agent goes on cycling.
TEST_F(Cycle, PauseAskedByTheServiceIsKeptByThePeriod)
{
    for (std::int32_t period : {1, 2, 6}) {
        SCOPED_TRACE(testing::Message() << "PERIOD " << period);
        calls.clear();
        statuses = {200, 200, 200, 200};
        bodies = {"911", "dnserr 192.0.2.1", "good", "911"};
        start_running(period, 4);
        {
            StdoutCapture capture;
            update_cycle();
        }
        const std::string s = "S" + std::to_string(static_cast<std::uint64_t>(period) * MS_PER_HOUR);
        EXPECT_EQ(events, (std::vector<std::string>{"T", s, "T", s, "T", s, "T", s}));
        EXPECT_GE(sleeps.shortest, PAUSE_MINUTES * 60000u) << "an update came within the pause";
    }
}

// A 429 asks for no update before the time its Retry-After names, in seconds
// or as a date: a periodic agent sleeps until then when that is past its
// period, else its period; a single update fails with 8 and says when to try
// again. On the test's wall clock, which the sleeps move on.
TEST_F(Cycle, PauseOfA429IsKeptPastThePeriod)
{
    struct pause_case {
        const char* name;
        std::int32_t period;
        std::deque<std::int32_t> script;
        std::deque<std::string> retry_afters;
        std::vector<std::string> events;
        int code;
    } cases[] = {
        {"seconds past the period", 1, {429, 200}, {"7200"}, {"T", "S7200000", "T", "S3600000"}, 0},
        {"a date past the period", 1, {429, 200}, {"Fri, 25 Dec 2026 09:30:00 GMT"},
         {"T", "S12600000", "T", "S3600000"}, 0},
        {"more than a day: a day", 2, {429, 429}, {"999999", "Sat, 26 Dec 2026 06:00:00 GMT"},
         {"T", "S86400000", "T", "S7200000"}, 8},
        {"within the period", 6, {429, 200}, {"7200"}, {"T", "S21600000", "T", "S21600000"}, 0},
        {"no Retry-After: 30 minutes, within the period", 1, {429, 200}, {}, {"T", "S3600000", "T", "S3600000"}, 0},
        {"a single update", 0, {429}, {"7200"}, {"T"}, 8},
    };
    control.DosWaitThread = [](int*, unsigned long) -> unsigned long { return 0; };
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
    for (const pause_case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_log();
        wall_now = 1798178400;
        statuses = c.script;
        retry_afters = c.retry_afters;
        start_running(c.period, 2);
        const int code = cycle_to_end();
        EXPECT_EQ(events, c.events);
        EXPECT_EQ(code, c.code);
        if (c.period == 0) {
            EXPECT_EQ(log_records(),
                      (std::vector<std::string>{"*** ERROR - Update of \"h\" ended with status 429: the service asks "
                                                "for a pause: try again after Fri Dec 25 08:00:00 2026 (2 hours).",
                                                "Normal Program Termination"}));
        }
    }
    ::unsetenv("TZ");
    ::tzset();
}

// Following the address, the schedule holds the next update for the pause
// that the service asked for: a 429's own, in either form, or the 30 minutes
// of "911". The test's clock moves only when the agent waits, straight to
// the deadline it waits for.
std::uint64_t follow_clock = 0;

TEST_F(Cycle, FollowingHoldsTheNextUpdateForThePauseAsked)
{
    struct follow_case {
        const char* name;
        std::int32_t status;
        const char* body;
        const char* retry_after;
        std::uint64_t pause_ms;
    } cases[] = {
        {"429, seconds", 429, "", "7200", 7200000},
        {"429, a date", 429, "", "Fri, 25 Dec 2026 09:00:00 GMT", 10800000},
        {"429, none", 429, "", "", 1800000},
        {"911", 200, "911", "", 1800000},
    };
    checks_allowed = true;
    check_answer = "203.0.113.7";
    SET(detect4, "http://check.example/");
    read_sources();
    agent.check_minutes = 5;
    agent.refresh_days = 25;
    agent.period_hours = 1;
    control.clock_ms = [] { return follow_clock; };
    control.wait_readable = [](int, std::uint64_t until) {
        if (calls.size() >= 2 || until == WAIT_FOREVER)
            agent.running.store(0);
        else
            follow_clock = until;
        return 0;
    };
    for (const follow_case& c : cases) {
        SCOPED_TRACE(c.name);
        calls.clear();
        exchange_times.clear();
        follow_clock = 1000;
        statuses = {c.status, 200};
        bodies = {c.body, "good 203.0.113.7"};
        retry_afters = {c.retry_after};
        agent.running.store(1);
        {
            StdoutCapture capture;
            update_cycle();
        }
        ASSERT_EQ(exchange_times.size(), 2u);
        EXPECT_EQ(exchange_times[1] - exchange_times[0], c.pause_ms);
        EXPECT_EQ(calls[0].target, "/dyn/dyndns.php?hostname=h&myip=203.0.113.7&backmx=NO&wildcard=OFF");
    }
}

// "good 127.0.0.1" confirms an update that sent 127.0.0.1, and is the sign
// of an ignored one for an update that sent another address.
TEST_F(Cycle, GoodForLoopbackIsReadByWhatWasSent)
{
    const std::string ignored = "*** ERROR - Service answered \"good 127.0.0.1\" for \"h\": the service ignored the "
                                "update, which is its sign of an agent it refuses: ask the service why.";
    const std::string stop = "The agent stops: no further update until its configuration is mended.";
    struct sent_case {
        const char* myip;
        int code;
        std::vector<std::string> logged;
    } cases[] = {
        {"127.0.0.1", 0, {}},
        {"1.1.1.1", 6, {ignored, stop}},
        {"", 6, {ignored, stop}},
    };
    control.DosWaitThread = [](int*, unsigned long) -> unsigned long { return 0; };
    for (const sent_case& c : cases) {
        SCOPED_TRACE(std::string("MYIP ") + c.myip);
        fresh_log();
        SET(myip, c.myip);
        bodies = {"good 127.0.0.1\n"};
        agent.running.store(1);
        agent.period_hours = 1;
        stop_after_sleeps = 1;
        const int code = cycle_to_end();
        EXPECT_EQ(code, c.code);
        std::vector<std::string> expected = c.logged;
        expected.push_back("Normal Program Termination");
        EXPECT_EQ(log_records(), expected);
    }
}

// Fields longer than the configuration admits could make a target past what
// the request line takes: the cycle sends nothing and says why.
TEST_F(Cycle, TargetPastTheRequestLineIsRefusedWithoutAnExchange)
{
    const std::string h(255, 'h');
    SET(hostname, h);
    SET(tld, std::string(255, 't'));
    SET(myip, std::string(255, 'i'));
    SET(mx, std::string(255, 'm'));
    const std::string refused = "*** ERROR - Update of \"" + h +
                                "\" not sent: its request target is longer than 1008 characters (shorten HOSTNAME, "
                                "TLD, MYIP or MX).";
    control.DosWaitThread = [](int*, unsigned long) -> unsigned long { return 0; };
    for (std::int32_t period : {0, 1}) {
        SCOPED_TRACE(testing::Message() << "PERIOD " << period);
        fresh_log();
        calls.clear();
        start_running(period, 2);
        agent.cycle_verdict = {VERDICT_DONE, 200, 0};  // from a cycle before
        const int code = cycle_to_end();
        EXPECT_TRUE(calls.empty()) << "an exchange was made";
        EXPECT_EQ(code, 8);
        std::vector<std::string> expected(period < 1 ? 1 : 2, refused);
        expected.push_back("Normal Program Termination");
        EXPECT_EQ(log_records(), expected);
    }
}

TEST_F(Cycle, PeriodBeyond1193HoursIsSleptWholeInSteps)
{
    for (std::int32_t hours : {1194, 2000, 1193 * 2 + 1, INT32_MAX}) {
        SCOPED_TRACE(testing::Message() << "PERIOD " << hours);
        calls.clear();
        sleeps = {};
        stop_after_sleeps = 1;
        agent.running.store(1);
        agent.period_hours = hours;
        update_cycle();
        EXPECT_EQ(calls.size(), 1u);
        EXPECT_EQ(sleeps.total_ms, static_cast<std::uint64_t>(hours) * 3600000u)
            << "the sleeps must add up to the whole period";
        EXPECT_LE(sleeps.longest, 0xFFFFFFFFu);
        EXPECT_GT(sleeps.shortest, 0u) << "no empty sleep step";
        EXPECT_GT(sleeps.count, 1u);
    }
}

TEST_F(Cycle, LogThatCannotBeOpenedStopsStartUp)
{
    ASSERT_EQ(::mkdir((dir_ + "/ZEMORAL.LOG").c_str(), 0755), 0);
    write_file(dir_ + "/ZEMORAL.INI", "USERID: joe\nPASSWORD: pw\nHOSTNAME: h\n");
    std::string console;
    int code;
    {
        StdoutCapture capture;
        code = start_agent();
        console = capture.text();
    }
    EXPECT_EQ(code, 8);
    EXPECT_EQ(console, "*** ERROR " + std::to_string(EISDIR) + " opening ZEMORAL.LOG.\n");
    EXPECT_EQ(agent.log_file.load(), nullptr);
}

namespace {

struct beginthread_call {
    void (*entry)(void*);
    void* stack;
    unsigned stack_size;
    void* arg;
};
std::vector<beginthread_call> thread_starts;

int failing_beginthread(void (*entry)(void*), void* stack, unsigned stack_size, void* arg)
{
    thread_starts.push_back({entry, stack, stack_size, arg});
    errno = EAGAIN;
    return -1;
}

}  // namespace

// start_agent also starts the signal thread, which blocks the four signals
// and may be started only once in a process: it runs in a child of its own.
TEST_F(Cycle, MonitorThreadThatCannotStartStopsStartUp)
{
    write_file(dir_ + "/ZEMORAL.INI", "USERID: joe\nPASSWORD: pw\nHOSTNAME: h\n");
    std::fflush(stdout);
    pid_t pid = ::fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
        int fd = ::open("console.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(fd, STDOUT_FILENO);
        ::close(fd);
        thread_starts.clear();
        control.beginthread = failing_beginthread;
        int code = start_agent();
        std::fflush(stdout);
        if (std::FILE* r = std::fopen("report.txt", "w")) {
            std::fprintf(r, "starts %zu", thread_starts.size());
            if (!thread_starts.empty()) {
                const beginthread_call& t = thread_starts[0];
                std::fprintf(r, " entry %s stack %s size %u arg %s", t.entry == &monitor_thread ? "monitor" : "other",
                             t.stack == nullptr ? "none" : "given", t.stack_size, t.arg == nullptr ? "none" : "given");
            }
            std::fprintf(r, " log %s tid %d exchanges %zu\n", agent.log_file.load() == nullptr ? "closed" : "open",
                         agent.monitor_tid, calls.size());
            std::fclose(r);
        }
        ::_exit(code);
    }
    int status = 0;
    pid_t done = 0;
    for (int waited_ms = 0; waited_ms < 10000 && done == 0; waited_ms += 10) {
        done = ::waitpid(pid, &status, WNOHANG);
        if (done == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (done == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        FAIL() << "start_agent did not return within 10 s";
    }
    ASSERT_TRUE(WIFEXITED(status)) << "the child did not exit normally, status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 8) << "start_agent's result";
    EXPECT_EQ(read_file(dir_ + "/report.txt"),
              "starts 1 entry monitor stack none size 32678 arg none log closed tid -1 exchanges 0\n");
    const std::vector<std::string> expected = {"Tavelmore 12 Zemoral Agent, version 1.1",
                                               "*** ERROR 11 in main() starting Monitor Thread."};
    EXPECT_EQ(log_records(), expected);
    EXPECT_EQ(strip_timestamps(read_file(dir_ + "/console.txt")), expected);
}

namespace {

struct wait_call {
    int* tid;
    unsigned long option;
};
std::vector<wait_call> waits;

unsigned long failing_wait(int* tid, unsigned long option)
{
    waits.push_back({tid, option});
    return ERROR_INVALID_THREADID;
}

int exit_code = -1;
void recording_exit(int code)
{
    exit_code = code;
}

}  // namespace

TEST_F(Cycle, FailedWaitForMonitorThreadIsReportedAndTerminationGoesOn)
{
    open_test_log();
    agent.monitor_tid = 3;
    agent.cycle_verdict = {VERDICT_DONE, 200, 0};  // a good update came before
    waits.clear();
    control.DosWaitThread = failing_wait;
    std::string console;
    int code;
    {
        StdoutCapture capture;
        code = end_agent();
        console = capture.text();
    }
    EXPECT_EQ(code, 0);
    ASSERT_EQ(waits.size(), 1u);
    EXPECT_EQ(waits[0].tid, &agent.monitor_tid);
    EXPECT_EQ(waits[0].option, DCWW_WAIT);
    const std::vector<std::string> expected = {"*** ERROR 309 in main() waiting for Monitor Thread to terminate.",
                                               "Normal Program Termination"};
    EXPECT_EQ(log_records(), expected);
    // The console shows the first 53 characters of each.
    EXPECT_EQ(strip_timestamps(console), (std::vector<std::string>{expected[0].substr(0, 53), expected[1]}));
    EXPECT_EQ(agent.log_file.load(), nullptr);
}

TEST_F(Cycle, TerminationWaitsForTheRealMonitorThread)
{
    open_test_log();
    agent.monitor_tid = control.beginthread(monitor_thread, nullptr, MONITOR_STACK_REQUEST, nullptr);
    ASSERT_NE(agent.monitor_tid, -1);
    agent.period_hours = 0;
    update_cycle();  // clears running, which ends the Monitor Thread
    auto start = std::chrono::steady_clock::now();
    int code;
    {
        StdoutCapture capture;
        code = end_agent();
    }
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(code, 0);
    // The stop event ends the Monitor Thread's pause: no second is waited out.
    EXPECT_LT(waited, std::chrono::milliseconds(250)) << "termination waited out the Monitor Thread's pause";
    EXPECT_EQ(log_records(),
              std::vector<std::string>{"Normal Program Termination"});
    EXPECT_EQ(agent.log_file.load(), nullptr);
}

TEST_F(Cycle, InterruptHandlerLogsTwoLinesClosesTheLogAndExits8)
{
    for (int sig : {SIGINT, SIGTERM, SIGABRT, SIGQUIT}) {
        SCOPED_TRACE(testing::Message() << "signal " << sig);
        fresh_log();
        agent.running.store(1);
        exit_code = -1;
        control.exit = recording_exit;
        std::string console;
        {
            StdoutCapture capture;
            interrupt_handler(sig);
            console = capture.text();
        }
        const std::vector<std::string> expected = {"CTRL/C typed.", "Program Shutdown"};
        EXPECT_EQ(exit_code, 8);
        EXPECT_EQ(agent.running.load(), 0);
        EXPECT_EQ(agent.log_file.load(), nullptr);
        EXPECT_EQ(log_records(), expected);
        EXPECT_EQ(strip_timestamps(console), expected);
    }
}

namespace {

std::vector<std::string> notified;

// A manager that hears nothing: every notification fails.
int failing_notify(const char* state)
{
    notified.emplace_back(state);
    errno = ECONNREFUSED;
    return -1;
}

}  // namespace

// The manager is told of the stop first; that the telling fails changes
// neither the two lines nor the exit code.
TEST_F(Cycle, InterruptTellsTheManagerOfTheStopEvenWhenThatFails)
{
    open_test_log();
    agent.running.store(1);
    exit_code = -1;
    control.exit = recording_exit;
    service_manager.notify = failing_notify;
    notified.clear();
    {
        StdoutCapture capture;
        interrupt_handler(SIGTERM);
    }
    EXPECT_EQ(notified, std::vector<std::string>{"STOPPING=1"});
    EXPECT_EQ(exit_code, 8);
    EXPECT_EQ(log_records(),
              (std::vector<std::string>{"CTRL/C typed.", "Program Shutdown"}));
}

TEST_F(Cycle, InterruptAfterTheLogIsClosedReachesTheConsole)
{
    control.exit = recording_exit;
    exit_code = -1;
    std::string console;
    {
        StdoutCapture capture;
        interrupt_handler(SIGINT);
        console = capture.text();
    }
    EXPECT_EQ(exit_code, 8);
    EXPECT_EQ(strip_timestamps(console), (std::vector<std::string>{"CTRL/C typed.", "Program Shutdown"}));
    EXPECT_EQ(read_file(dir_ + "/ZEMORAL.LOG"), "");
}

// ---- a signal while the process ends ----------------------------------------

namespace {

// Runs body in a child of its own (the signal thread may start once in a
// process), its standard output into console.txt; its exit code, or -1.
int run_in_child(const std::function<void()>& body)
{
    std::fflush(stdout);
    pid_t pid = ::fork();
    if (pid == 0) {
        int fd = ::open("console.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(fd, STDOUT_FILENO);
        ::close(fd);
        body();
        ::_exit(99);
    }
    int status = 0;
    pid_t done = 0;
    for (int waited_ms = 0; waited_ms < 20000 && done == 0; waited_ms += 10) {
        done = ::waitpid(pid, &status, WNOHANG);
        if (done == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (done == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Signals the process, then lets main go on to its exit once the handler has
// shown that it runs, or after five seconds if it never does.
void signal_then_end(int code)
{
    ::kill(::getpid(), SIGTERM);
    for (int waited_ms = 0; waited_ms < 5000; waited_ms += 5) {
        if (read_file("console.txt").find("CTRL/C typed.") != std::string::npos)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    end_process(code);
}

int no_stack()
{
    return 1;
}

unsigned long joined(int* /*tid*/, unsigned long /*option*/)
{
    return 0;
}

}  // namespace

TEST_F(Cycle, SignalWhileMainEndsStillGivesTheTwoLinesAndCode8)
{
    const std::string ini = "USERID: joe\nPASSWORD: pw\nHOSTNAME: h\n";
    struct moment {
        const char* name;
        std::function<void()> body;
        bool log_closed_first = true;
    };
    const moment moments[] = {
        {"during the last record",
         [] {
             start_signal_thread(interrupt_handler);
             open_log();
             control.DosWaitThread = joined;
             std::atomic<bool> held{false};
             // Holds the log while the signal comes, then lets main's
             // "Normal Program Termination" and the handler race for it.
             std::thread holder([&] {
                 lock_hold hold(log_lock);
                 held.store(true);
                 // The signal comes once main waits for the lock, in its record.
                 std::string main_call = "/proc/self/task/" + std::to_string(::getpid()) + "/syscall";
                 for (int waited_ms = 0; waited_ms < 5000 && read_file(main_call).rfind("202 ", 0) != 0; waited_ms++)
                     std::this_thread::sleep_for(std::chrono::milliseconds(1));
                 ::kill(::getpid(), SIGTERM);
                 for (int waited_ms = 0; waited_ms < 5000 && agent.interrupted.load() == 0; waited_ms++)
                     std::this_thread::sleep_for(std::chrono::milliseconds(1));
             });
             // Detached: the handler may end the process before main could
             // join it, and a thread left unjoined at the exit is a leak.
             holder.detach();
             while (!held.load())
                 std::this_thread::yield();
             end_process(end_agent());
         },
         false},
        {"between closing the log and the exit",
         [] {
             start_signal_thread(interrupt_handler);
             open_log();
             control.DosWaitThread = joined;
             signal_then_end(end_agent());
         },
         true},
        {"after the stack failed to start",
         [] {
             tcpip.sock_init = no_stack;
             signal_then_end(start_agent());
         }},
        {"after ZEMORAL.INI was not found",
         [] {
             ::unlink("ZEMORAL.INI");
             signal_then_end(start_agent());
         }},
        {"after the Monitor Thread failed to start",
         [] {
             control.beginthread = failing_beginthread;
             signal_then_end(start_agent());
         }},
    };
    for (const moment& m : moments) {
        SCOPED_TRACE(m.name);
        ::unlink("ZEMORAL.LOG");
        write_file(dir_ + "/ZEMORAL.INI", ini);
        EXPECT_EQ(run_in_child(m.body), 8);
        std::vector<std::string> console = strip_timestamps(read_file(dir_ + "/console.txt"));
        if (console.size() < 2) {
            ADD_FAILURE() << "the console has no two shutdown lines";
            continue;
        }
        EXPECT_EQ(std::vector<std::string>(console.end() - 2, console.end()),
                  (std::vector<std::string>{"CTRL/C typed.", "Program Shutdown"}));
        std::vector<std::string> log = log_records();
        if (m.log_closed_first)
            EXPECT_EQ(std::count(log.begin(), log.end(), "CTRL/C typed."), 0) << "the log was closed before the signal";
        else
            EXPECT_LE(std::count(log.begin(), log.end(), "CTRL/C typed."), 1);
    }
}

// The signals would stay blocked in every thread with nobody to take them.
TEST_F(Cycle, SignalThreadThatCannotStartStopsStartUp)
{
    write_file(dir_ + "/ZEMORAL.INI", "USERID: joe\nPASSWORD: pw\nHOSTNAME: h\n");
    int code = run_in_child([] {
        // Every new thread asks for more stack than the address space holds.
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, std::size_t{1} << 46);
        pthread_setattr_default_np(&attr);
        ::_exit(start_agent());
    });
    EXPECT_EQ(code, 8);
    std::vector<std::string> log = log_records();
    ASSERT_EQ(log.size(), 2u) << read_file(dir_ + "/ZEMORAL.LOG");
    EXPECT_EQ(log[0], "Tavelmore 12 Zemoral Agent, version 1.1");
    EXPECT_TRUE(log[1] == "*** ERROR 11 in main() starting Signal Thread." ||
                log[1] == "*** ERROR 12 in main() starting Signal Thread.")
        << log[1];
}

// A dump of a large body at VERBOSE 2 takes seconds; the handler must not
// wait for it, and the log must still be made of whole records and rows.
TEST_F(Cycle, SignalDuringAHugeDumpTakesEffectAtOnce)
{
    open_test_log();
    agent.verbose.store(2);
    control.exit = recording_exit;
    exit_code = -1;
    std::vector<unsigned char> body(32u << 20, 'x');
    std::thread dumping([&] { hex_dump(body.data(), static_cast<int>(body.size())); });
    struct stat st{};
    for (int waited_ms = 0; waited_ms < 5000; waited_ms++) {
        if (::stat("ZEMORAL.LOG", &st) == 0 && st.st_size > 100000)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_GT(st.st_size, 100000) << "the dump did not begin";
    auto t0 = std::chrono::steady_clock::now();
    {
        StdoutCapture capture;
        interrupt_handler(SIGTERM);
    }
    auto took = std::chrono::steady_clock::now() - t0;
    dumping.join();
    EXPECT_EQ(exit_code, 8);
    EXPECT_LT(took, std::chrono::milliseconds(500)) << "the handler waited for the dump";
    std::vector<std::string> lines = split_lines(read_file(dir_ + "/ZEMORAL.LOG"));
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(strip_timestamps(lines[lines.size() - 2] + "\n" + lines.back()),
              (std::vector<std::string>{"CTRL/C typed.", "Program Shutdown"}));
    const std::string& last_row = lines[lines.size() - 3];
    EXPECT_EQ(last_row.substr(last_row.size() - 3), "  |") << "a dump row was cut: " << last_row;
}

// ---- Address following on the test's clock ---------------------------------
// follow_addresses with a check service, over the control table's clock and
// wait: each wait is given to the test, which moves the clock (a suspend is a
// jump past the deadline, as the clock counts it) and ends the run.

namespace {

std::vector<std::uint64_t> clock_waits;  // the deadline of each wait, in order
std::function<void(std::uint64_t)> on_wait;

std::uint64_t test_clock()
{
    return test_now;
}

int test_wait(int, std::uint64_t until)
{
    clock_waits.push_back(until);
    if (clock_waits.size() > 200) {
        agent.running.store(0);
        return 0;
    }
    on_wait(until);
    return 0;
}

constexpr std::uint64_t T0 = 1000 * MS_PER_DAY;  // the clock at start: any point of its range

class FollowClock : public Cycle {
protected:
    void SetUp() override
    {
        Cycle::SetUp();
        checks_allowed = true;
        check_answer = "203.0.113.7";
        checks_at.clear();
        updates_at.clear();
        clock_waits.clear();
        test_now = T0;
        control.clock_ms = test_clock;
        control.wait_readable = test_wait;
        SET(detect4, "http://check.example/");
        read_sources();
        agent.check_minutes = 5;
        agent.refresh_days = 1;
        agent.period_hours = 1;
        open_test_log();
    }
    void TearDown() override
    {
        checks_allowed = false;
        Cycle::TearDown();
    }
    // The log's records, without their timestamps.
    std::vector<std::string> records() { return strip_timestamps(log_text()); }
};

// The records that begin with prefix and end with suffix.
std::vector<std::string> records_like(const std::vector<std::string>& all, const std::string& prefix,
                                      const std::string& suffix)
{
    std::vector<std::string> out;
    for (const std::string& r : all)
        if (r.size() >= prefix.size() + suffix.size() && r.rfind(prefix, 0) == 0 &&
            r.compare(r.size() - suffix.size(), suffix.size(), suffix) == 0)
            out.push_back(r);
    return out;
}

}  // namespace

// A suspend of three days in the middle of a five-minute wait: on resume the
// overdue check and the overdue refresh run at once, one each (not the 864
// checks the night held), and the next wait is five minutes from the resume.
TEST_F(FollowClock, AResumeRunsWhatIsOverdueAtOnceAndFiresNoBurst)
{
    const std::uint64_t resumed = T0 + 3 * MS_PER_DAY + 17;
    on_wait = [&](std::uint64_t) {
        if (clock_waits.size() == 1)
            test_now = resumed;  // the machine slept through the deadline
        else
            agent.running.store(0);
    };
    {
        StdoutCapture capture;
        update_cycle();
    }
    EXPECT_EQ(checks_at, (std::vector<std::uint64_t>{T0, resumed}));
    EXPECT_EQ(updates_at, (std::vector<std::uint64_t>{T0, resumed})) << "the refresh, once";
    EXPECT_EQ(clock_waits, (std::vector<std::uint64_t>{T0 + 5 * 60000, resumed + 5 * 60000}));
}

// Each hold is said once, with the time the update goes: two failures are
// two back-offs, each said, though a check wakes the agent inside the
// second; the service's pause is said once through the checks that wake the
// agent inside its half hour.
TEST_F(FollowClock, EveryHoldIsSaidOnceWithItsTime)
{
    struct hold_case {
        const char* name;
        std::int32_t check_minutes;
        std::deque<std::int32_t> statuses;
        std::deque<std::string> bodies;
        std::uint64_t run_ms;  // the clock moves from wait to wait for this long
        std::string suffix;    // of the hold's record
        std::size_t said;      // how many times
        std::size_t updates;
    };
    const hold_case cases[] = {
        {"back-off", 1, {500, 500, 200}, {"", "", "good"}, 10 * 60000, " after a failed update.", 2, 3},
        {"pause", 5, {200, 200}, {"911", "good"}, 40 * 60000, " at the service's request.", 1, 2},
    };
    for (const hold_case& c : cases) {
        SCOPED_TRACE(c.name);
        agent.check_minutes = c.check_minutes;
        statuses = c.statuses;
        bodies = c.bodies;
        updates_at.clear();
        clock_waits.clear();
        test_now = T0;
        agent.running.store(1);
        std::string before = log_text();
        on_wait = [&](std::uint64_t until) {
            if (until >= T0 + c.run_ms)
                agent.running.store(0);
            else
                test_now = until;
        };
        {
            StdoutCapture capture;
            update_cycle();
        }
        std::vector<std::string> said =
            records_like(strip_timestamps(log_text().substr(before.size())), "Update held until ", c.suffix);
        EXPECT_EQ(said.size(), c.said);
        EXPECT_EQ(updates_at.size(), c.updates);
        for (const std::string& r : said) {
            // "Update held until HH:MM:SS...": the local time it goes
            ASSERT_GE(r.size(), 26u);
            EXPECT_EQ(r[20], ':');
            EXPECT_EQ(r[23], ':');
        }
        if (said.size() == 2) {
            EXPECT_NE(said[0], said[1]) << "two holds, two times";
        }
        EXPECT_LE(said.empty() ? 0 : said[0].size(), LOG_MSG_SIZE);
    }
}
