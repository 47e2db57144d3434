// The schedule of address following, driven by a clock of the test's own:
// scripts of events and the actions and times they must give.
#include "schedule/schedule.h"
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

// "90s", "25d+1s", "200" (milliseconds), "forever".
std::uint64_t parse_time(const std::string& text)
{
    // Taken before any number is parsed, because std::stod throws on text that has no digits.
    if (text == "forever")
        return WAIT_FOREVER;
    // The sum of the parts in milliseconds: "1h+10m+200" is 3600000 + 600000 + 200 = 4200200.
    // Empty text has no parts and gives 0.
    std::uint64_t total = 0;
    std::stringstream parts(text);
    std::string part;
    while (std::getline(parts, part, '+')) {
        // The unit begins at the first character that is neither a digit nor a dot. A bare number
        // has none, so substr takes the whole part and the unit falls back to "ms".
        std::size_t unit_at = part.find_first_not_of("0123456789.");
        double value = std::stod(part.substr(0, unit_at));
        std::string unit = unit_at == std::string::npos ? "ms" : part.substr(unit_at);
        // The last branch is the one that "d" takes: whatever is not ms, s, m or h is scaled as
        // days.
        double scale = unit == "ms" ? 1 : unit == "s" ? 1000 : unit == "m" ? 60000 : unit == "h" ? 3600000 : 86400000;
        // The half rounds to the nearest millisecond. A fraction such as 10.45 has no exact binary
        // form, and a product a hair under the whole number would otherwise be cut to one
        // millisecond less.
        total += static_cast<std::uint64_t>(value * scale + 0.5);
    }
    return total;
}

// Sets a bit for each digit found, in whatever order they stand, so "46" gives both families and
// text with neither digit gives 0.
int parse_families(const std::string& text)
{
    int bits = 0;
    if (text.find('4') != std::string::npos)
        bits |= family_bit(FAMILY_IPV4);
    if (text.find('6') != std::string::npos)
        bits |= family_bit(FAMILY_IPV6);
    return bits;
}

// Text other than "6" means IPv4.
int parse_family(const std::string& text)
{
    return text == "6" ? FAMILY_IPV6 : FAMILY_IPV4;
}

// Puts a step into the same words that expected_step builds from a script, so that the two compare
// as strings. For an update it asks the schedule for the addresses, so it has to run before the
// next event changes them.
std::string describe(const schedule_step& step)
{
    switch (step.action) {
    case SCHEDULE_WAIT:
        // The time is absolute, with the case's base already in it, which is why expected_step
        // adds the base to the script's time.
        return step.wake_at == WAIT_FOREVER ? "wait forever" : "wait " + std::to_string(step.wake_at);
    case SCHEDULE_DETECT:
        // The digits come out with 4 before 6, whatever the step holds, to match the other side's
        // order.
        return "detect " + std::string((step.families & family_bit(FAMILY_IPV4)) != 0 ? "4" : "") +
               ((step.families & family_bit(FAMILY_IPV6)) != 0 ? "6" : "");
    case SCHEDULE_UPDATE: {
        char myip[TEXT_FIELD_SIZE];
        schedule_myip(myip, sizeof myip);
        return std::string("update ") + myip;
    }
    case SCHEDULE_STOP:
        return "stop";
    }
    // Reached when the action is none of the four above. No script expects this text, so such a
    // step fails the comparison.
    return "?";
}

// Indexed by a step's hold, so the words must stand in the order of the HOLD_ values. A value
// added there needs its word here, or describe_hold reads past the end.
const char* const hold_names[] = {"none", "rate", "backoff", "pause", "family"};

// A wait's hold, in a script's words: "held none", "held rate 60s"...
std::string describe_hold(const schedule_step& step)
{
    std::string out = std::string("held ") + hold_names[step.hold];
    // Without a hold there is no end to tell, and the time is left out just as expected_hold
    // leaves it out when the script gives none.
    if (step.hold != HOLD_NONE)
        out += " " + std::to_string(step.hold_until);
    return out;
}

// Takes over the stream just after the word "held" and reads the reason and the optional end. With
// a base of 0, "rate 60s" becomes "held rate 60000".
std::string expected_hold(std::istringstream& in, std::uint64_t base)
{
    std::string why, until;
    in >> why >> until;
    return "held " + why + (until.empty() ? "" : " " + std::to_string(base + parse_time(until)));
}

// What a script line expects of schedule_next, in describe's words.
std::string expected_step(std::istringstream& in, std::uint64_t base)
{
    // Takes two words at most and leaves the stream standing before any "held", which the test
    // body reads next. For "stop" the second read finds nothing and arg stays empty.
    std::string action, arg;
    in >> action >> arg;
    // A wait forever is a fixed value, not an offset, so the base must not be added to it; it
    // drops through to the last return. With a base of 0, "wait 5.2s" becomes "wait 5200".
    if (action == "wait" && arg != "forever")
        return "wait " + std::to_string(base + parse_time(arg));
    // Passing through the bits puts the digits in describe's order, so "64" in a script would mean
    // the same as "46".
    if (action == "detect") {
        int bits = parse_families(arg);
        return "detect " + std::string((bits & family_bit(FAMILY_IPV4)) != 0 ? "4" : "") +
               ((bits & family_bit(FAMILY_IPV6)) != 0 ? "6" : "");
    }
    return arg.empty() ? action : action + " " + arg;
}

// The verdict a script's result names; a pause of pause_ms.
update_verdict parse_outcome(const std::string& text, std::uint64_t pause_ms = PAUSE_MS)
{
    // The fields are the verdict, the HTTP status and the pause in milliseconds.
    if (text == "good")
        return {VERDICT_DONE, 200, 0};
    // The one outcome that uses pause_ms. With the default, a pause reported at 71s holds updates
    // until 31m+11s, thirty minutes on.
    if (text == "pause")
        return {VERDICT_PAUSED, 200, pause_ms};
    if (text == "refused")
        return {VERDICT_STOPPED, 200, 0};
    // Covers "fail" and words not listed above, with status 0 for no answer. Failures in a row
    // wait 1, 2, 4, 8, 16 and then 30 minutes: from a failure at 0 the tries fall at 1m, 3m, 7m,
    // 15m, 31m, 61m and 91m.
    return {VERDICT_FAILED, 0, 0};
}

// One script and the settings it runs under. The times in the script count from base, not from
// zero.
struct schedule_case {
    const char* name;
    // Where each family's address comes from. A family set to SOURCE_NONE is left out of detection
    // and of the update, and its absence holds nothing back.
    int source4;
    int source6;
    // How often a checked source is asked, counted from the asking and not from the answer: asked
    // at 5m and answered at 5m+1s, it is asked again at 10m. It does not wake a schedule whose
    // sources are interfaces, which can wait forever.
    std::int32_t check_minutes;
    // Days from the last accepted update until it is sent again unchanged: accepted at 1s with 25
    // days, the refresh is due at 25d+1s.
    std::int32_t refresh_days;
    std::uint64_t base;  // where the test's clock starts
    // "<time> next <wait T|detect 46|update MYIP|stop>", "<time> found <4|6> <address> <new|same>",
    // "<time> lost <4|6>", "<time> notice", "<time> result <good|fail|pause|refused>",
    // "<time> result pause <how long the service asks for>".
    std::vector<const char*> script;
};

// Short forms for the two source columns of the table below, where IPv4 comes first and IPv6
// second.
constexpr int I = SOURCE_INTERFACE;
constexpr int C = SOURCE_CHECK;
constexpr int N = SOURCE_NONE;

// The scripts depend on each other's numbers through the rate limit: two updates may go in a
// burst, and one more is allowed for each minute. Updates at 0 and 5.2s use up both, so a change
// at 10.2s waits until 60s and the one after it until 120s, when the latest address goes and those
// in between are skipped. An address equal to the accepted one needs no update, so it ends a wait
// without sending.
const schedule_case cases[] = {
    {"StartUpUpdateOnceBothFamiliesAreKnownThenTheRefresh", I, I, 5, 25, 0,
     {"0 next detect 46", "0 found 4 203.0.113.7 new", "0 found 6 2001:db8::7 new",
      "0 next update 203.0.113.7,2001:db8::7", "1s result good", "1s next wait 25d+1s",
      "25d+1s next update 203.0.113.7,2001:db8::7", "25d+2s result good", "25d+2s next wait 50d+2s"}},
    {"CheckServiceIsAskedEveryCheckAndASameAnswerSendsNothing", C, N, 5, 25, 0,
     {"0 next detect 4", "0 found 4 198.51.100.1 new", "0 next update 198.51.100.1", "2s result good",
      "2s next wait 5m", "5m next detect 4", "5m+1s found 4 198.51.100.1 same", "5m+1s next wait 10m",
      "10m next detect 4", "10m found 4 198.51.100.2 new", "10m next update 198.51.100.2"}},
    {"NothingIsSentBeforeDetectionHasAnAnswer", C, N, 5, 25, 0,
     {"0 next detect 4", "1s lost 4", "1s next wait 5m", "5m next detect 4", "5m found 4 198.51.100.1 new",
      "5m next update 198.51.100.1"}},
    {"ChangesGoInABurstOfTwoThenOneAMinute", I, N, 5, 25, 0,
     {"0 next detect 4", "0 found 4 203.0.113.1 new", "0 next update 203.0.113.1", "1s result good",
      // the network settles seconds after start: that change goes at once
      "5s notice", "5s next wait 5.2s", "5.2s next detect 4", "5.2s found 4 203.0.113.2 new",
      "5.2s next update 203.0.113.2", "6s result good",
      // a third change waits for the token that the first update took
      "10s notice", "10.2s next detect 4", "10.2s found 4 203.0.113.3 new", "10.2s next wait 60s held rate 60s",
      "60s next update 203.0.113.3", "61s result good",
      // a flapping address: one update a minute, the latest state each time
      "62s notice", "62.2s next detect 4", "62.2s found 4 203.0.113.4 new", "62.2s next wait 120s",
      "90s notice", "90.2s next detect 4", "90.2s found 4 203.0.113.5 new", "90.2s next wait 120s",
      "120s next update 203.0.113.5"}},
    {"AnAddressBackToTheAcceptedOneBeforeItsTurnSendsNothing", I, N, 5, 25, 0,
     {"0 next detect 4", "0 found 4 203.0.113.1 new", "0 next update 203.0.113.1", "0 result good",
      "1s notice", "1.2s next detect 4", "1.2s found 4 203.0.113.2 new", "1.2s next update 203.0.113.2",
      "2s result fail", "2s next wait 62s", "10s notice", "10.2s next detect 4",
      // back where the service has it: nothing to send but the refresh
      "10.2s found 4 203.0.113.1 new", "10.2s next wait 25d"}},
    {"NoticesFallQuietBeforeTheAddressesAreReadAgain", I, I, 5, 25, 0,
     {"0 next detect 46", "0 found 4 203.0.113.1 new", "0 found 6 2001:db8::1 new",
      "0 next update 203.0.113.1,2001:db8::1", "0 result good", "10s notice", "10.1s notice",
      "10.1s next wait 10.3s", "10.25s notice", "10.3s next wait 10.45s", "10.45s next detect 46",
      "10.45s found 4 203.0.113.1 same", "10.45s found 6 2001:db8::1 same", "10.45s next wait 25d"}},
    {"AStreamOfNoticesDelaysTheReadingTwoSecondsAtMost", I, N, 5, 25, 0,
     {"0 next detect 4", "0 found 4 203.0.113.1 new", "0 next update 203.0.113.1", "0 result good",
      "10s notice", "10.15s notice", "10.3s notice", "10.45s notice", "10.6s notice", "10.75s notice",
      "10.9s notice", "11.05s notice", "11.2s notice", "11.35s notice", "11.5s notice", "11.65s notice",
      "11.8s notice", "11.95s notice", "11.95s next wait 12s", "12s next detect 4"}},
    {"AnUpdateDueWhileNoticesGoOnWaitsForTheReread", I, N, 5, 25, 0,
     {"0 next detect 4", "0 found 4 203.0.113.1 new", "0 next update 203.0.113.1", "1s result fail",
      "61s notice", "61s next wait 61.2s", "61.2s next detect 4", "61.2s found 4 203.0.113.1 same",
      "61.2s next update 203.0.113.1"}},
    {"FailedUpdatesBackOffDoublingToHalfAnHour", I, N, 5, 25, 0,
     {"0 next detect 4", "0 found 4 203.0.113.1 new", "0 next update 203.0.113.1", "0 result fail",
      "0 next wait 1m held backoff 1m", "1m next update 203.0.113.1", "1m result fail", "1m next wait 3m",
      "3m next update 203.0.113.1", "3m result fail", "3m next wait 7m", "7m next update 203.0.113.1",
      "7m result fail", "7m next wait 15m", "15m next update 203.0.113.1", "15m result fail",
      "15m next wait 31m", "31m next update 203.0.113.1", "31m result fail", "31m next wait 61m",
      "61m next update 203.0.113.1", "61m result fail", "61m next wait 91m", "91m next update 203.0.113.1",
      "91m result good", "91m next wait 25d+91m held none",
      // a success starts the back-off afresh
      "92m notice", "92.2m next detect 4", "92.2m found 4 203.0.113.2 new", "92.2m next update 203.0.113.2",
      "93m result fail", "93m next wait 94m"}},
    {"ANewAddressLiftsTheBackOffButNotThePause", I, N, 5, 25, 0,
     {"0 next detect 4", "0 found 4 203.0.113.1 new", "0 next update 203.0.113.1", "0 result fail",
      "0 next wait 1m", "1m next update 203.0.113.1", "1m result fail", "1m next wait 3m",
      // the network came back with a new address: no reason to wait out the back-off
      "70s notice", "70.2s next detect 4", "70.2s found 4 203.0.113.2 new", "70.2s next update 203.0.113.2",
      "71s result pause", "71s next wait 31m+11s held pause 31m+11s", "3m notice", "3.2m next detect 4",
      "3.2m found 4 203.0.113.3 new", "3.2m next wait 31m+11s held pause 31m+11s", "31m+11s next update 203.0.113.3"}},
    {"APauseAsLongAsTheServiceAsks", I, N, 5, 25, 0,
     {"0 next detect 4", "0 found 4 203.0.113.1 new", "0 next update 203.0.113.1", "1s result pause 2h",
      "1s next wait 2h+1s held pause 2h+1s", "1m notice", "1m+200 next detect 4", "1m+200 found 4 203.0.113.2 new",
      "1m+200 next wait 2h+1s held pause 2h+1s", "2h+1s next update 203.0.113.2", "2h+2s result pause 1m",
      // shorter than the back-off that two failures have built: the back-off holds
      "2h+2s next wait 2h+2m+2s held backoff 2h+2m+2s", "2h+2m+2s next update 203.0.113.2", "2h+3m result good",
      "2h+3m next wait 25d+2h+3m"}},
    {"RefusedUpdateStopsForGood", I, N, 5, 25, 0,
     {"0 next detect 4", "0 found 4 203.0.113.1 new", "0 next update 203.0.113.1", "1s result refused",
      "1s next stop", "5s notice", "5s found 4 203.0.113.2 new", "1d next stop"}},
    {"OneFamilyUnknownHoldsTheOtherForAMomentsGap", I, I, 5, 25, 0,
     {"0 next detect 46", "0 found 4 203.0.113.1 new", "0 lost 6", "0 next wait 10m held family 10m",
      "5s notice", "5.2s next detect 46", "5.2s found 4 203.0.113.1 same", "5.2s found 6 2001:db8::1 new",
      "5.2s next update 203.0.113.1,2001:db8::1", "6s result good",
      // the IPv6 address goes, and the IPv4 one changes meanwhile
      "1h notice", "1h+200 next detect 46", "1h+200 found 4 203.0.113.2 new", "1h+200 lost 6",
      "1h+200 next wait 1h+10m+200 held family 1h+10m+200",
      // the IPv6 address back as it was within the hold: the pair goes, whole
      "1h+5m notice", "1h+5m+200 next detect 46", "1h+5m+200 found 4 203.0.113.2 same",
      "1h+5m+200 found 6 2001:db8::1 same", "1h+5m+200 next update 203.0.113.2,2001:db8::1"}},
    {"AFamilyUnknownForTheHoldLeavesTheOtherToGoAloneUntilItComesBack", I, I, 5, 25, 0,
     {"0 next detect 46", "0 found 4 203.0.113.1 new", "0 found 6 2001:db8::1 new",
      "0 next update 203.0.113.1,2001:db8::1", "1s result good",
      // the IPv6 address gone for good: the hold is said at once, though nothing is due
      "1h notice", "1h+200 next detect 46", "1h+200 found 4 203.0.113.1 same", "1h+200 lost 6",
      "1h+200 next wait 25d+1s held family 1h+10m+200",
      // the IPv4 address changes inside the hold: it waits for the hold's end, then goes alone
      "1h+2m notice", "1h+2m+200 next detect 46", "1h+2m+200 found 4 203.0.113.2 new", "1h+2m+200 lost 6",
      "1h+2m+200 next wait 1h+10m+200 held family 1h+10m+200", "1h+10m+200 next update 203.0.113.2",
      "1h+10m+1s result good", "1h+10m+1s next wait 25d+1h+10m+1s held none",
      // and again at its next change, at once
      "2h notice", "2h+200 next detect 46", "2h+200 found 4 203.0.113.3 new", "2h+200 lost 6",
      "2h+200 next update 203.0.113.3", "2h+1s result good",
      // back as the service still holds it: nothing to send
      "3h notice", "3h+200 next detect 46", "3h+200 found 4 203.0.113.3 same", "3h+200 found 6 2001:db8::1 same",
      "3h+200 next wait 25d+2h+1s held none",
      // gone again, and back with another address: both go, whole
      "4h notice", "4h+200 next detect 46", "4h+200 found 4 203.0.113.3 same", "4h+200 lost 6",
      "4h+200 next wait 25d+2h+1s held family 4h+10m+200", "4h+30m notice", "4h+30m+200 next detect 46",
      "4h+30m+200 found 4 203.0.113.3 same", "4h+30m+200 found 6 2001:db8::2 new",
      "4h+30m+200 next update 203.0.113.3,2001:db8::2"}},
    {"BothFamiliesUnknownOrTheOnlyOneHoldNothingThatCouldGo", I, I, 5, 25, 0,
     {"0 next detect 46", "0 lost 4", "0 lost 6", "0 next wait forever held none"}},
    {"TheOnlyFamilyUnknownIsNoHold", N, I, 5, 25, 0, {"0 next detect 6", "0 lost 6", "0 next wait forever held none"}},
    {"TheRefreshWaitsForAFamilyThatIsUnknown", C, C, 5, 1, 0,
     {"0 next detect 46", "0 found 4 198.51.100.1 new", "0 found 6 2001:db8::1 new",
      "0 next update 198.51.100.1,2001:db8::1", "0 result good", "0 next wait 5m",
      "23h+55m next detect 46", "23h+55m found 4 198.51.100.1 same", "23h+55m lost 6",
      "23h+55m next wait 24h held family 24h+5m", "24h next detect 46", "24h found 4 198.51.100.1 same",
      "24h lost 6", "24h next wait 24h+5m held family 24h+5m", "24h+5m next detect 46",
      "24h+5m found 4 198.51.100.1 same", "24h+5m found 6 2001:db8::1 same",
      "24h+5m next update 198.51.100.1,2001:db8::1"}},
    {"AnIPv6AloneIsSentAlone", N, I, 5, 25, 0,
     {"0 next detect 6", "0 found 6 2001:db8::1 new", "0 next update 2001:db8::1"}},
    {"TextTooLongForAnyAddressCountsAsNone", I, N, 5, 25, 0,
     {"0 next detect 4", "0 found 4 0000:0000:0000:0000:0000:0000:255.255.255.255.255 none",
      "0 next wait forever"}},
    {"TheLongestRefreshAndAClockNearItsEndNeverWrap", C, N, 1, 2147483647, WAIT_FOREVER - 3 * 60000,
     {"0 next detect 4", "0 found 4 198.51.100.1 new", "0 next update 198.51.100.1", "0 result fail",
      "0 next wait 1m", "1m next detect 4", "1m found 4 198.51.100.1 same", "1m next update 198.51.100.1",
      "1m result good", "1m next wait 2m",
      "2m next detect 4", "2m found 4 198.51.100.1 same", "2m next wait forever"}},
};

// Holds no state of its own: the schedule keeps it behind the schedule_ functions, so each test
// has to begin with schedule_start.
class Schedule : public ::testing::TestWithParam<schedule_case> {};

// Plays the lines in order against one schedule. The checks are ASSERTs because each line builds
// on the state left by those before it, and going on after a mismatch would only report its
// consequences.
TEST_P(Schedule, FollowsItsScript)
{
    const schedule_case& c = GetParam();
    schedule_start(c.base, c.source4, c.source6, c.check_minutes, c.refresh_days);
    for (const char* line : c.script) {
        // One stream serves the whole line: each helper takes the words it needs and leaves the
        // rest for the next.
        std::istringstream in(line);
        std::string time, op;
        in >> time >> op;
        // The last case starts three minutes short of WAIT_FOREVER, so its script has to stay
        // under 3m. At 2m its next check would fall on WAIT_FOREVER itself, which is why it
        // expects "wait forever" there.
        std::uint64_t now = c.base + parse_time(time);
        // Adds the script line to the message of a failure in this pass of the loop; otherwise
        // only the shared source line would show.
        SCOPED_TRACE(line);
        // Asking moves the schedule on as well as reading it: two calls at the same time can give
        // a detection and then an update. So it is called once for a line, and the step is kept
        // for both checks.
        if (op == "next") {
            // "... held WHY [UNTIL]" checks what the wait says holds the update.
            schedule_step step = schedule_next(now);
            ASSERT_EQ(describe(step), expected_step(in, c.base));
            std::string held;
            // Most lines end before this word. The read then fails and the hold goes unchecked.
            if (in >> held) {
                ASSERT_EQ(held, "held");
                ASSERT_EQ(step.action, SCHEDULE_WAIT);
                ASSERT_EQ(describe_hold(step), expected_hold(in, c.base));
            }
        } else if (op == "found") {
            std::string family, address, news;
            in >> family >> address >> news;
            // The return value is 1 just when the address differs from the one known before. Words
            // other than "new" expect 0, which covers "same" and also "none", for text too long to
            // be an address.
            ASSERT_EQ(schedule_detected(parse_family(family), address.c_str()), news == "new" ? 1 : 0);
        } else if (op == "lost") {
            std::string family;
            in >> family;
            // A null address reports the family as unknown, and that is not news even if it had
            // one. The other family is then held for ten minutes from the first loss: lost at
            // 1h+200 and again at 1h+2m+200, the hold still ends at 1h+10m+200.
            ASSERT_EQ(schedule_detected(parse_family(family), nullptr), 0);
        } else if (op == "notice") {
            // Nothing is checked here; the effect shows at the next "next". Reading waits for 200
            // ms of quiet, so a notice at 10.25s moves it to 10.45s, but for no more than two
            // seconds after the first notice: a stream that starts at 10s is read at 12s.
            schedule_notice(now);
        } else if (op == "result") {
            std::string outcome, pause;
            in >> outcome >> pause;
            // Without a length the default of parse_outcome applies. A pause also counts towards
            // the back-off, and the later end wins: a second pause, of 1m at 2h+2s, gives way to a
            // back-off of two minutes.
            if (pause.empty())
                schedule_result(now, parse_outcome(outcome));
            else
                schedule_result(now, parse_outcome(outcome, parse_time(pause)));
        } else {
            // A mistyped operation fails the test here instead of being passed over as a step that
            // checks nothing.
            FAIL() << "unknown step";
        }
    }
}

// The case's name becomes part of the test's name, so it must be unique and made of letters,
// digits and underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Scripts, Schedule, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<schedule_case>& info) { return info.param.name; });

// The pair takes 23 characters and a terminator, 24 bytes. Sixteen bytes would hold the first
// address with room to spare, which is how a half-written pair would show.
TEST(ScheduleMyip, ABufferTooSmallForThePairGetsNothingRatherThanHalf)
{
    schedule_start(0, SOURCE_INTERFACE, SOURCE_INTERFACE, 5, 25);
    schedule_detected(FAMILY_IPV4, "203.0.113.1");
    schedule_detected(FAMILY_IPV6, "2001:db8::1");
    // Both addresses are already known, yet the first call still asks for detection; the update
    // comes from the second call at the same time.
    ASSERT_EQ(schedule_next(0).action, SCHEDULE_DETECT);
    ASSERT_EQ(schedule_next(0).action, SCHEDULE_UPDATE);
    char myip[16];
    EXPECT_EQ(schedule_myip(myip, sizeof myip), 0);
    EXPECT_STREQ(myip, "");
    // The refused call has used nothing up: the same update, asked for with enough room, comes out
    // whole.
    char whole[TEXT_FIELD_SIZE];
    EXPECT_EQ(schedule_myip(whole, sizeof whole), 1);
    EXPECT_STREQ(whole, "203.0.113.1,2001:db8::1");
}

}  // namespace
