// Thirty simulated days of address following: addresses that change at random
// moments (now and then in bursts, now and then gone for a while, one family
// while the other changes: it goes alone after the hold), change
// notices that arrive while the agent is busy, a check service and an update
// service that fail at random. The schedule alone is driven, by the test's
// own clock; the test checks what the service would have seen.
#include "schedule/schedule.h"
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr std::uint64_t SECOND = 1000;
constexpr std::uint64_t MINUTE = 60 * SECOND;
constexpr std::uint64_t HOUR = 60 * MINUTE;
constexpr std::uint64_t DAY = 24 * HOUR;
constexpr std::uint64_t RUN = 30 * DAY;
constexpr std::uint64_t QUIET_END = DAY;            // no change in the last day: the last state must land
constexpr std::uint64_t EXCHANGE_MAX = 3 * SECOND;  // an update or a check takes up to this
constexpr std::uint64_t WAKE_LATE_MAX = 2;          // a wait ends up to this late
constexpr std::uint64_t NOTICE_SPREAD = 5;          // one change: notices within this

// Draws from the generator's raw output, which the standard fixes bit for bit,
// so a seed gives the same run everywhere.
struct draw {
    std::mt19937_64 gen;
    double unit() { return static_cast<double>(gen() >> 11) * 0x1.0p-53; }
    bool chance(double p) { return unit() < p; }
    std::uint64_t between(std::uint64_t lo, std::uint64_t hi) { return lo + gen() % (hi - lo + 1); }
    std::uint64_t exponential(std::uint64_t mean)
    {
        return static_cast<std::uint64_t>(-std::log(1.0 - unit()) * static_cast<double>(mean));
    }
};

struct soak_case {
    const char* name;
    std::uint64_t seed;
    int source4;
    int source6;
    std::int32_t check_minutes;
    std::int32_t refresh_days;
    std::uint64_t mean_change;  // between two changes of one family
    double burst_chance;        // a change that comes with a burst of more, seconds apart
    double gone_chance;         // a change that is a while without any address
    double update_fail;         // an update that fails
    double update_pause;        // an update answered with a pause
    double check_fail;          // a check service's answer without an address
};

// One world event: family's address becomes address ("": none) at time.
struct world_event {
    std::uint64_t at;
    int family;
    std::string address;
};

struct attempt {
    std::uint64_t start;
    std::uint64_t end;
    std::array<std::string, FAMILY_COUNT> pair;  // "" for a family left out
    std::array<std::string, FAMILY_COUNT> service;  // what the service holds if it accepts it
    verdict_kind outcome;
    bool change_before;  // a new address was detected since the previous attempt ended
};

struct detection {
    std::uint64_t at;
    int family;
    std::string address;  // "": none found
};

std::string pick_address(draw& d, int family)
{
    unsigned n = static_cast<unsigned>(d.between(1, 12));  // few, so that addresses come back
    return family == FAMILY_IPV4 ? "203.0.113." + std::to_string(n) : "2001:db8::" + std::to_string(n);
}

std::vector<world_event> make_world(const soak_case& c, draw& d)
{
    std::vector<world_event> events;
    for (int f = 0; f < FAMILY_COUNT; f++) {
        if ((f == FAMILY_IPV4 ? c.source4 : c.source6) == SOURCE_NONE)
            continue;
        events.push_back({0, f, pick_address(d, f)});
        std::uint64_t t = 0;
        for (;;) {
            t += 1 + d.exponential(c.mean_change);
            if (t >= RUN - QUIET_END - HOUR)
                break;
            if (d.chance(c.gone_chance)) {
                events.push_back({t, f, ""});
                t += d.between(10 * MINUTE, 6 * HOUR);
                events.push_back({t, f, d.chance(0.5) ? events[events.size() - 2].address : pick_address(d, f)});
                continue;
            }
            events.push_back({t, f, pick_address(d, f)});
            if (d.chance(c.burst_chance))
                for (std::uint64_t n = d.between(1, 5); n > 0; n--) {
                    t += d.between(50, 20 * SECOND);
                    events.push_back({t, f, pick_address(d, f)});
                }
        }
    }
    std::stable_sort(events.begin(), events.end(),
                     [](const world_event& a, const world_event& b) { return a.at < b.at; });
    return events;
}

// The world's addresses at time t.
std::array<std::string, FAMILY_COUNT> world_at(const std::vector<world_event>& world, std::uint64_t t)
{
    std::array<std::string, FAMILY_COUNT> now;
    for (const world_event& e : world) {
        if (e.at > t)
            break;
        now[e.family] = e.address;
    }
    return now;
}

struct soak_run {
    std::vector<world_event> world;
    std::vector<attempt> attempts;
    std::vector<detection> detections;
    std::vector<std::uint64_t> notices;  // when schedule_notice was called
    std::array<std::string, FAMILY_COUNT> service;  // what the service holds now
    std::uint64_t steps = 0;
    std::uint64_t idle_wakes = 0;  // a deadline that ended a wait and led to nothing
    std::string failure;           // the first broken bound of the state
};

int source_of(const soak_case& c, int family)
{
    return family == FAMILY_IPV4 ? c.source4 : c.source6;
}

void check_state(soak_run& run, std::uint64_t now, const schedule_step& step)
{
    const update_schedule& s = agent.schedule;
    if (!run.failure.empty())
        return;
    char at[64];
    std::snprintf(at, sizeof at, " at %llu ms", static_cast<unsigned long long>(now));
    if (s.tokens < 0 || s.tokens > UPDATE_BURST)
        run.failure = "tokens out of bounds" + std::string(at);
    else if (s.backoff_ms < BACKOFF_FIRST_MS || s.backoff_ms > BACKOFF_CAP_MS)
        run.failure = "back-off out of bounds" + std::string(at);
    else if (step.action == SCHEDULE_WAIT && step.wake_at <= now)
        run.failure = "a wait that ends at once: the loop would spin" + std::string(at);
    else if (step.action == SCHEDULE_WAIT && step.wake_at != WAIT_FOREVER &&
             step.wake_at > now + std::max(s.refresh_ms, std::max(s.check_ms, PAUSE_MS)))
        run.failure = "a wake-up further than any deadline" + std::string(at);
}

soak_run simulate(const soak_case& c)
{
    soak_run run;
    draw d{std::mt19937_64(c.seed)};
    run.world = make_world(c, d);

    // The notices the interface families' changes give, in order.
    std::vector<std::uint64_t> pending;
    for (const world_event& e : run.world)
        if (source_of(c, e.family) == SOURCE_INTERFACE && e.at > 0)
            for (std::uint64_t n = d.between(1, 3); n > 0; n--)
                pending.push_back(e.at + d.between(0, NOTICE_SPREAD));
    std::sort(pending.begin(), pending.end());
    std::size_t next_notice = 0;

    std::uint64_t now = 0;
    bool change_since_attempt = false;
    bool woke_by_deadline = false;
    schedule_start(now, c.source4, c.source6, c.check_minutes, c.refresh_days);
    while (now < RUN) {
        if (++run.steps > 5000000) {
            run.failure = "no end to the steps";
            break;
        }
        schedule_step step = schedule_next(now);
        check_state(run, now, step);
        if (woke_by_deadline && step.action == SCHEDULE_WAIT)
            run.idle_wakes++;
        woke_by_deadline = false;
        if (step.action == SCHEDULE_STOP) {
            run.failure = "stopped without a refusal";
            break;
        }
        if (step.action == SCHEDULE_DETECT) {
            bool checked = false;
            for (int f = 0; f < FAMILY_COUNT; f++) {
                if ((step.families & family_bit(f)) == 0)
                    continue;
                std::string address = world_at(run.world, now)[f];
                if (source_of(c, f) == SOURCE_CHECK) {
                    checked = true;
                    if (d.chance(c.check_fail))
                        address = "";
                }
                run.detections.push_back({now, f, address});
                if (schedule_detected(f, address.empty() ? nullptr : address.c_str()) == 1)
                    change_since_attempt = true;
            }
            if (checked)
                now += d.between(5, EXCHANGE_MAX);
            continue;
        }
        if (step.action == SCHEDULE_UPDATE) {
            attempt a{};
            a.start = now;
            char myip[TEXT_FIELD_SIZE];
            if (schedule_myip(myip, sizeof myip) != 1) {
                run.failure = "no myip for an update";
                break;
            }
            // What the service reads: one address per family carried, IPv4
            // first, each known by its form; a family left out keeps what it had.
            std::vector<std::string> parts{""};
            for (const char* p = myip; *p != '\0'; p++)
                if (*p == ',')
                    parts.emplace_back();
                else
                    parts.back() += *p;
            int last = -1;
            for (const std::string& part : parts) {
                int f = part.find(':') != std::string::npos ? FAMILY_IPV6 : FAMILY_IPV4;
                if (part.empty() || f <= last || source_of(c, f) == SOURCE_NONE) {
                    run.failure = std::string("not one address per family, in order, in ") + myip;
                    break;
                }
                a.pair[f] = part;
                last = f;
            }
            if (!run.failure.empty())
                break;
            a.service = run.service;
            for (int f = 0; f < FAMILY_COUNT; f++)
                if (!a.pair[f].empty())
                    a.service[f] = a.pair[f];
            now += d.between(5, EXCHANGE_MAX);
            a.end = now;
            double roll = d.unit();
            a.outcome = roll < c.update_fail                    ? VERDICT_FAILED
                        : roll < c.update_fail + c.update_pause ? VERDICT_PAUSED
                                                                : VERDICT_DONE;
            a.change_before = change_since_attempt;
            change_since_attempt = false;
            if (a.outcome == VERDICT_DONE)
                run.service = a.service;
            run.attempts.push_back(a);
            schedule_result(now, {a.outcome, 200, a.outcome == VERDICT_PAUSED ? PAUSE_MS : 0});
            continue;
        }
        // The wait: notices already queued (they came while busy) end it at once.
        std::uint64_t notice_at = next_notice < pending.size() ? pending[next_notice] : WAIT_FOREVER;
        if (notice_at <= step.wake_at) {
            now = std::max(now, notice_at);
            while (next_notice < pending.size() && pending[next_notice] <= now)
                next_notice++;  // one read drains every notice queued so far
            run.notices.push_back(now);
            schedule_notice(now);
            continue;
        }
        if (step.wake_at == WAIT_FOREVER)
            break;  // nothing more would ever happen
        now = step.wake_at + d.between(0, WAKE_LATE_MAX);
        woke_by_deadline = true;
    }
    return run;
}

// The first attempt at or after t, or attempts.size().
std::size_t first_attempt_from(const std::vector<attempt>& attempts, std::uint64_t t)
{
    std::size_t i = 0;
    while (i < attempts.size() && attempts[i].start < t)
        i++;
    return i;
}

struct soak_figures {
    std::size_t changes = 0;     // stable states the service had to learn
    std::size_t alone = 0;       // of those, with one family gone: the other alone
    std::size_t delivered = 0;   // of those, accepted while they held
    std::vector<std::uint64_t> healthy;  // deliveries with no failure in their way
    std::uint64_t worst = 0;     // the longest delivery
    std::size_t refreshes = 0;
};

class ScheduleSoak : public ::testing::TestWithParam<soak_case> {};

TEST_P(ScheduleSoak, EveryChangeArrivesWithinItsBoundsAndNothingElseIsSent)
{
    const soak_case& c = GetParam();
    soak_run run = simulate(c);
    ASSERT_EQ(run.failure, "");
    const std::vector<attempt>& attempts = run.attempts;
    ASSERT_FALSE(attempts.empty());
    std::uint64_t check_ms = static_cast<std::uint64_t>(c.check_minutes) * MINUTE;
    std::uint64_t refresh_ms = static_cast<std::uint64_t>(c.refresh_days) * DAY;
    bool any_check = c.source4 == SOURCE_CHECK || c.source6 == SOURCE_CHECK;

    // Never an address that was not detected, never a partial pair for a
    // moment's gap: each family carried is the latest detection's answer, and
    // that one found it; one left out has been unknown for the hold at least,
    // and the other is carried.
    {
        std::size_t di = 0;
        std::array<std::string, FAMILY_COUNT> latest;
        std::array<bool, FAMILY_COUNT> answered{};
        std::array<std::uint64_t, FAMILY_COUNT> unknown_from{};
        for (const attempt& a : attempts) {
            while (di < run.detections.size() && run.detections[di].at <= a.start) {
                const detection& dt = run.detections[di];
                if (dt.address.empty() && (!latest[dt.family].empty() || !answered[dt.family]))
                    unknown_from[dt.family] = answered[dt.family] ? dt.at : 0;
                latest[dt.family] = dt.address;
                answered[dt.family] = true;
                di++;
            }
            int carried = 0;
            for (int f = 0; f < FAMILY_COUNT; f++) {
                if (source_of(c, f) == SOURCE_NONE)
                    continue;
                if (a.pair[f].empty()) {
                    ASSERT_TRUE(latest[f].empty()) << "family " << f << " left out though known at " << a.start;
                    ASSERT_GE(a.start, unknown_from[f] + family_hold_ms)
                        << "family " << f << " left out before the hold's end at " << a.start;
                    continue;
                }
                carried++;
                ASSERT_TRUE(answered[f] && !latest[f].empty())
                    << "family " << f << " sent undetected at " << a.start;
                ASSERT_EQ(a.pair[f], latest[f]) << "at " << a.start;
            }
            ASSERT_GT(carried, 0) << "an update that carries nothing at " << a.start;
        }
    }

    // The bucket: k + 1 updates take at least k - 1 minutes.
    for (std::size_t i = 0; i < attempts.size(); i++)
        for (std::size_t j = i + 2; j < attempts.size(); j++)
            ASSERT_GE(attempts[j].start - attempts[i].start, (j - i - 1) * MINUTE)
                << "updates " << i << " to " << j << " at " << attempts[i].start;

    // No update without a change but the refresh, and none inside a back-off
    // unless a new address came, nor inside a pause.
    {
        bool accepted_any = false;
        std::array<std::string, FAMILY_COUNT> accepted;
        std::uint64_t accepted_at = 0;
        std::uint64_t wait = BACKOFF_FIRST_MS;
        for (std::size_t i = 0; i < attempts.size(); i++) {
            const attempt& a = attempts[i];
            if (accepted_any && a.service == accepted) {
                ASSERT_GE(a.start, accepted_at + refresh_ms) << "an unchanged address sent at " << a.start;
            }
            if (i > 0 && attempts[i - 1].outcome != VERDICT_DONE) {
                const attempt& before = attempts[i - 1];
                if (before.outcome == VERDICT_PAUSED) {
                    ASSERT_GE(a.start, before.end + PAUSE_MS) << "inside the pause at " << a.start;
                }
                if (!a.change_before) {
                    ASSERT_GE(a.start, before.end + wait) << "inside the back-off at " << a.start;
                }
            }
            if (a.outcome == VERDICT_DONE) {
                accepted_any = true;
                accepted = a.service;
                accepted_at = a.end;
                wait = BACKOFF_FIRST_MS;
            } else {
                wait = i > 0 && attempts[i - 1].outcome != VERDICT_DONE ? std::min(wait * 2, BACKOFF_CAP_MS)
                                                                           : BACKOFF_FIRST_MS;
            }
        }
    }

    // Every state that holds long enough reaches the service within its bound:
    // its detection (the notices' quiet and a busy exchange, or a check period),
    // one token, and after a failure in its way the longest back-off or the
    // pause; a failed check adds a check period.
    soak_figures fig;
    {
        std::uint64_t detect_delay = NOTICE_QUIET_MS + NOTICE_SPREAD + 2 * EXCHANGE_MAX + WAKE_LATE_MAX;
        if (any_check)
            detect_delay = std::max(detect_delay, check_ms + 2 * EXCHANGE_MAX + REREAD_DELAY_MAX_MS);
        // The world's states, each with the time it began and ended.
        struct span {
            std::uint64_t from, until;
            std::array<std::string, FAMILY_COUNT> state;
        };
        std::vector<span> spans;
        for (const world_event& e : run.world) {
            std::array<std::string, FAMILY_COUNT> state = world_at(run.world, e.at);
            if (!spans.empty() && spans.back().state == state)
                continue;
            if (!spans.empty())
                spans.back().until = e.at;
            spans.push_back({e.at, RUN, state});
        }
        for (const span& sp : spans) {
            // What the service must learn of the state: all of it, or with one
            // family gone, the other alone once the hold is over.
            std::array<bool, FAMILY_COUNT> wanted{};
            int followed = 0, known = 0;
            for (int f = 0; f < FAMILY_COUNT; f++) {
                if (source_of(c, f) == SOURCE_NONE)
                    continue;
                followed++;
                wanted[f] = !sp.state[f].empty();
                known += wanted[f] ? 1 : 0;
            }
            bool alone = known == 1 && followed == 2;
            if (known != followed && !alone)
                continue;
            auto holds_it = [&](const std::array<std::string, FAMILY_COUNT>& service) {
                for (int f = 0; f < FAMILY_COUNT; f++)
                    if (wanted[f] && service[f] != sp.state[f])
                        return false;
                return true;
            };
            // Already accepted, or on its way, before the state came about: nothing to send.
            std::array<std::string, FAMILY_COUNT> service_has;
            for (const attempt& a : attempts)
                if (a.start < sp.from && a.outcome == VERDICT_DONE)
                    service_has = a.service;
            if (holds_it(service_has))
                continue;
            std::uint64_t first_bound = sp.from + detect_delay + TOKEN_MS + (alone ? family_hold_ms : 0);
            // The bound as it stands at time t: the failures that ended before t count.
            auto bound_at = [&](std::uint64_t t) {
                std::uint64_t b = first_bound;
                for (const attempt& a : attempts)
                    if (a.end < t && a.outcome != VERDICT_DONE && a.end + PAUSE_MS + EXCHANGE_MAX > sp.from)
                        b = std::max(b, a.end + std::max(BACKOFF_CAP_MS, PAUSE_MS) + detect_delay + EXCHANGE_MAX);
                for (const detection& dt : run.detections)
                    if (dt.at < t && dt.at + check_ms + EXCHANGE_MAX > sp.from && dt.address.empty() &&
                        source_of(c, dt.family) == SOURCE_CHECK)
                        b = std::max(b, dt.at + detect_delay + TOKEN_MS + (alone ? family_hold_ms : 0));
                return b;
            };
            fig.changes++;
            fig.alone += alone ? 1 : 0;
            std::size_t i = first_attempt_from(attempts, sp.from);
            while (i < attempts.size() && !(attempts[i].outcome == VERDICT_DONE && holds_it(attempts[i].service)))
                i++;
            // A check may learn a state a little after it has gone again.
            if (i < attempts.size() && attempts[i].start < sp.until + detect_delay) {
                std::uint64_t delay = attempts[i].start - sp.from;
                std::uint64_t bound = bound_at(attempts[i].start);
                ASSERT_LE(attempts[i].start, bound) << "the state from " << sp.from << " arrived late";
                fig.delivered++;
                fig.worst = std::max(fig.worst, delay);
                if (bound == sp.from + detect_delay + TOKEN_MS)
                    fig.healthy.push_back(delay);
            } else {
                ASSERT_LT(sp.until, bound_at(sp.until))
                    << "the state from " << sp.from << " to " << sp.until << " was never sent";
            }
        }
    }

    // The last state is always sent in the end.
    {
        std::array<std::string, FAMILY_COUNT> last = world_at(run.world, RUN);
        std::array<std::string, FAMILY_COUNT> accepted;
        for (const attempt& a : attempts)
            if (a.outcome == VERDICT_DONE)
                accepted = a.service;
        EXPECT_EQ(accepted, last);
    }

    // The refresh: an address unchanged for REFRESH days is sent again, on time.
    for (std::size_t i = 0; i < attempts.size(); i++) {
        if (attempts[i].outcome != VERDICT_DONE)
            continue;
        std::uint64_t due = attempts[i].end + refresh_ms;
        if (due + MINUTE >= RUN || (i + 1 < attempts.size() && attempts[i + 1].start < due))
            continue;
        bool steady = true;  // the world unchanged, and each check answered, up to the refresh
        for (const world_event& e : run.world)
            if (e.at > attempts[i].start && e.at <= due)
                steady = false;
        for (const detection& dt : run.detections)
            if (dt.at + 2 * check_ms > due && dt.at <= due + MINUTE && dt.address.empty())
                steady = false;
        if (!steady)
            continue;
        ASSERT_LT(i + 1, attempts.size()) << "no refresh after " << attempts[i].end;
        EXPECT_LE(attempts[i + 1].start, due + (any_check ? check_ms + 2 * EXCHANGE_MAX : 0) + WAKE_LATE_MAX)
            << "refresh due at " << due;
        fig.refreshes++;
    }

    // Nothing wakes the agent for nothing: every deadline leads to a step.
    EXPECT_EQ(run.idle_wakes, 0u);
    // With the interface alone, the addresses are read at start and after notices only.
    if (!any_check) {
        std::size_t reads = 0;
        for (std::size_t k = 0; k < run.detections.size(); k++)
            if (k == 0 || run.detections[k].at != run.detections[k - 1].at)
                reads++;
        EXPECT_LE(reads, run.notices.size() + 1);
    }

    std::sort(fig.healthy.begin(), fig.healthy.end());
    double median = fig.healthy.empty() ? 0 : static_cast<double>(fig.healthy[fig.healthy.size() / 2]) / 1000.0;
    double slowest = fig.healthy.empty() ? 0 : static_cast<double>(fig.healthy.back()) / 1000.0;
    std::printf("%s: %zu world events, %zu notices read, %zu updates, %zu states to learn (%zu with one "
                "family gone), %zu delivered, %zu refreshes; delivery without a failure in its way: median %.1f s, slowest %.1f s; "
                "slowest in all %.1f s\n",
                c.name, run.world.size(), run.notices.size(), attempts.size(), fig.changes, fig.alone, fig.delivered,
                fig.refreshes, median, slowest, static_cast<double>(fig.worst) / 1000.0);
}

constexpr int I = SOURCE_INTERFACE;
constexpr int C = SOURCE_CHECK;
constexpr int N = SOURCE_NONE;

const soak_case cases[] = {
    // name, seed, IPv4, IPv6, CHECK, REFRESH, mean change, burst, gone, fail, pause, check fail
    {"BothInterfacesEveryFewHours", 1, I, I, 5, 25, 4 * HOUR, 0.2, 0.05, 0.15, 0.02, 0.0},
    {"BothInterfacesEveryFewHoursSecondSeed", 2, I, I, 5, 25, 3 * HOUR, 0.3, 0.1, 0.25, 0.03, 0.0},
    {"FlappingInterfaceAndAFlakyService", 3, I, N, 5, 25, 20 * MINUTE, 0.5, 0.02, 0.3, 0.05, 0.0},
    {"CheckServiceBesideAnInterface", 4, C, I, 5, 25, 6 * HOUR, 0.2, 0.05, 0.15, 0.02, 0.05},
    {"RareChangesAndTheRefresh", 5, C, C, 7, 2, 6 * DAY, 0.1, 0.05, 0.1, 0.02, 0.05},
    {"RareChangesAndTheRefreshByInterface", 6, N, I, 5, 1, 5 * DAY, 0.1, 0.0, 0.1, 0.0, 0.0},
};

INSTANTIATE_TEST_SUITE_P(ThirtyDays, ScheduleSoak, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<soak_case>& info) { return info.param.name; });

}  // namespace
