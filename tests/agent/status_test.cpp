// The status line that `systemctl status` shows after a cycle, for each
// thing a cycle can come to, at a fixed time in UTC.
#include "schedule/schedule.h"
#include "support/agent_fixture.h"
#include "support/run_agent.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>

namespace {

// Puts a reply in place as if the service had sent it. The text must fit reply_body, as the copy
// has no check of its own.
void set_body(const char* body)
{
    // Clears what a longer body set earlier in the same test would leave behind the new one.
    std::memset(agent.reply_body, 0, sizeof agent.reply_body);
    agent.reply_body_len = static_cast<std::int32_t>(std::strlen(body));
    std::memcpy(agent.reply_body, body, static_cast<std::size_t>(agent.reply_body_len));
}

// The field must be TEXT_FIELD_SIZE bytes long, since all of it is cleared. The copy stops one
// byte short, so the last zero stays and longer text is cut but still terminated.
void set_text(char* field, const char* text)
{
    std::memset(field, 0, TEXT_FIELD_SIZE);
    std::strncpy(field, text, TEXT_FIELD_SIZE - 1);
}

// Fixes the time zone and both clocks, so that the expected lines can spell out dates and hours.
class StatusLine : public AgentTest {
protected:
    void SetUp() override
    {
        AgentTest::SetUp();
        // TZ has to be set before tzset, which is what makes the C library read it.
        tz_.emplace("TZ", "UTC");
        ::tzset();
        set_text(agent.hostname, "home.example.net");
    }
    void TearDown() override
    {
        // Ends the override before tzset, so that the library reads TZ as it stands without it.
        tz_.reset();
        ::tzset();
        AgentTest::TearDown();
    }
    // Composes the line at the fixed time. A failed composition is recorded without ending the
    // test.
    std::string line()
    {
        char out[1024];
        EXPECT_EQ(compose_status(out, sizeof out, now, now_ms), 1);
        return out;
    }
    // 2027-01-12 12:03:00 UTC
    const std::time_t now = 1799755380;
    // The same moment on the schedule's clock. Times there are turned into dates by their distance
    // from it: now_ms plus thirty minutes reads as 12:33.
    const std::uint64_t now_ms = 5000000;

private:
    // Optional so that it can begin in SetUp and end within TearDown, ahead of the second tzset,
    // not later with the object.
    std::optional<scoped_env> tz_;
};

// Address following: both families, accepted; the refresh a week on.
TEST_F(StatusLine, FollowingAcceptedNamesBothAddressesAndTheRefreshDay)
{
    set_text(agent.detect4, "interface");
    set_text(agent.detect6, "interface");
    // Comes after the two texts are set, because it works from them.
    read_sources();
    agent.period_hours = 1;
    agent.schedule.family[0].source = SOURCE_INTERFACE;
    agent.schedule.family[1].source = SOURCE_INTERFACE;
    std::strcpy(agent.schedule.family[0].sent, "192.0.2.7");
    std::strcpy(agent.schedule.family[1].sent, "2001:db8::7");
    agent.schedule.accepted_at = now_ms;
    // Counted from accepted_at, which is the present moment, so seven days on from 12 January
    // gives the 19th in the line.
    agent.schedule.refresh_ms = 7 * MS_PER_DAY;
    agent.cycle_verdict = {VERDICT_DONE, 200, 0};
    set_body("good 192.0.2.7,2001:db8::7\n");
    EXPECT_EQ(line(), "home.example.net \u2192 192.0.2.7, 2001:db8::7 (good, 12:03); next: on change, refresh 2027-01-19");
}

struct outcome_case {
    const char* name;
    // Hours between updates; 0 means a single update with none to follow.
    std::int32_t period;
    std::int32_t status;
    verdict_kind result;
    const char* body;
    // Empty when none is configured; the address is then taken from the body, if the body names
    // one.
    const char* myip;
    const char* expected;
};

// A plain cycle (MYIP, or the service's word for the address), periodic or single.
const outcome_case plain_cases[] = {
    {"periodic good", 6, 200, VERDICT_DONE, "good 192.0.2.9\n", "",
     "home.example.net \u2192 192.0.2.9 (good, 12:03); next: 2027-01-12 18:03"},
    {"single, MYIP, no code", 0, 200, VERDICT_DONE, "hello", "192.0.2.7",
     "home.example.net \u2192 192.0.2.7 (status 200, 12:03); next: none (a single update)"},
    {"no address known", 6, 200, VERDICT_DONE, "hello", "",
     "home.example.net updated (status 200, 12:03); next: 2027-01-12 18:03"},
    {"held", 1, 200, VERDICT_PAUSED, "911\n", "",
     "home.example.net held (911, 12:03): the service asks for a pause; next: 2027-01-12 13:03"},
    {"refused", 1, 200, VERDICT_STOPPED, "badauth\n", "",
     "home.example.net refused (badauth, 12:03): no further update until the configuration is mended"},
    {"failed status", 1, 500, VERDICT_FAILED, "", "",
     "home.example.net not updated (status 500, 12:03); next: 2027-01-12 13:03"},
    {"no answer", 1, 0, VERDICT_FAILED, "", "",
     "home.example.net not updated (no answer, 12:03); next: 2027-01-12 13:03"},
};

// The rows share one agent, so each pass has to set every field that differs between them.
TEST_F(StatusLine, PlainCycleEachOutcome)
{
    for (const outcome_case& c : plain_cases) {
        agent.period_hours = c.period;
        agent.cycle_verdict = {c.result, c.status, c.result == VERDICT_PAUSED ? PAUSE_MS : 0};
        set_body(c.body);
        set_text(agent.myip, c.myip);
        EXPECT_EQ(line(), c.expected) << c.name;
    }
}

// Following: a pause or a back-off says when the next update may go.
TEST_F(StatusLine, FollowingHeldOrFailedNamesTheEarliestNextUpdate)
{
    set_text(agent.detect4, "interface");
    read_sources();
    agent.period_hours = 1;
    agent.schedule.family[0].source = SOURCE_INTERFACE;
    std::strcpy(agent.schedule.family[0].sent, "192.0.2.7");
    // Both limits stay set for both lines, and the verdict picks which one is told: the pause
    // gives 12:33, the failure gives the back-off's 12:04.
    agent.schedule.pause_until = now_ms + PAUSE_MS;
    agent.schedule.backoff_until = now_ms + BACKOFF_FIRST_MS;
    agent.cycle_verdict = {VERDICT_PAUSED, 200, PAUSE_MS};
    set_body("911\n");
    EXPECT_EQ(line(), "home.example.net held (911, 12:03): the service asks for a pause; next: not before 2027-01-12 12:33");
    agent.cycle_verdict = {VERDICT_FAILED, 502, 0};
    set_body("");
    EXPECT_EQ(line(), "home.example.net not updated (status 502, 12:03); next: not before 2027-01-12 12:04");
}

// The longest host name and MYIP still fit the line whole.
TEST_F(StatusLine, LongestFieldsFit)
{
    // One less than the field, which leaves room for the terminator. The two fill characters
    // differ, so each field can be told apart in the line.
    std::string host(TEXT_FIELD_SIZE - 1, 'h');
    std::string myip(TEXT_FIELD_SIZE - 1, '1');
    set_text(agent.hostname, host.c_str());
    set_text(agent.myip, myip.c_str());
    agent.period_hours = 1;
    agent.cycle_verdict = {VERDICT_DONE, 200, 0};
    set_body("ok");
    std::string text = line();
    // Looks just for the part that the long fields could cut short; "ok" is no known code, so the
    // status stands in its place.
    EXPECT_NE(text.find(host + " \u2192 " + myip + " (status 200"), std::string::npos);
}

}  // namespace
