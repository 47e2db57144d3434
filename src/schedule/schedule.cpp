// When to detect the addresses and when to send an update, with address
// following: a state machine over agent.schedule, driven by the time it is
// given and by what the cycle reports.
#include "schedule/schedule.h"

#include "platform/platform.h"

#include <cstdio>
#include <cstring>

namespace {

update_schedule& sched = agent.schedule;

// Deadlines saturate at WAIT_FOREVER instead of wrapping to an early one.
std::uint64_t later_by(std::uint64_t at, std::uint64_t ms)
{
    return ms > WAIT_FOREVER - at ? WAIT_FOREVER : at + ms;
}

std::uint64_t earliest(std::uint64_t a, std::uint64_t b)
{
    return a < b ? a : b;
}

std::uint64_t latest(std::uint64_t a, std::uint64_t b)
{
    return a > b ? a : b;
}

bool sent(const schedule_family& f)
{
    return f.source != SOURCE_NONE;
}

int families_from(int source)
{
    int bits = 0;
    for (int i = 0; i < FAMILY_COUNT; i++)
        if (sched.family[i].source == source)
            bits |= family_bit(i);
    return bits;
}

// Asked on a timer: check services, and the gateway's safety query.
int polled()
{
    return families_from(SOURCE_CHECK) | families_from(SOURCE_GATEWAY);
}

// Read again once change notices fall quiet.
int noticed()
{
    return families_from(SOURCE_INTERFACE) | families_from(SOURCE_GATEWAY);
}

// Unknown families are stamped with the time the schedule first sees them so.
void stamp_unknown(std::uint64_t now)
{
    for (schedule_family& f : sched.family)
        if (sent(f) && !f.known && f.unknown_since == WAIT_FOREVER)
            f.unknown_since = now;
}

int known_families()
{
    int bits = 0;
    for (int i = 0; i < FAMILY_COUNT; i++)
        if (sent(sched.family[i]) && sched.family[i].known)
            bits |= family_bit(i);
    return bits;
}

// Never a stale address, and no partial pair for a moment's gap: a family
// that is sent but unknown holds the others until the hold's end, then they
// go alone (0: nothing holds them; WAIT_FOREVER: no family is known).
std::uint64_t family_hold_end()
{
    if (known_families() == 0)
        return WAIT_FOREVER;
    std::uint64_t end = 0;
    for (const schedule_family& f : sched.family)
        if (sent(f) && !f.known)
            end = latest(end, later_by(f.unknown_since, sched.hold_ms));
    return end;
}

// A family that goes is compared with what the service holds; one left out is not.
bool differs_from_accepted()
{
    for (const schedule_family& f : sched.family)
        if (sent(f) && f.known && std::strcmp(f.address, f.accepted) != 0)
            return true;
    return false;
}

void refill_tokens(std::uint64_t now)
{
    while (sched.tokens < UPDATE_BURST && now >= sched.refill_at) {
        sched.tokens++;
        sched.refill_at = later_by(sched.refill_at, TOKEN_MS);
    }
}

void take_token(std::uint64_t now)
{
    if (sched.tokens == UPDATE_BURST)
        sched.refill_at = later_by(now, TOKEN_MS);
    sched.tokens--;
}

// When an update is due, whatever holds it (0: now); WAIT_FOREVER while none is.
std::uint64_t update_due_at()
{
    if (sched.in_flight || known_families() == 0)
        return WAIT_FOREVER;
    return differs_from_accepted() ? 0 : later_by(sched.accepted_at, sched.refresh_ms);
}

// The earliest moment a due update may go, and what holds it until then.
std::uint64_t update_ready_at(std::uint64_t now, int* hold)
{
    std::uint64_t due = update_due_at();
    std::uint64_t family_at = family_hold_end();
    *hold = HOLD_NONE;
    if (due == WAIT_FOREVER)
        return WAIT_FOREVER;
    std::uint64_t token_at = sched.tokens > 0 ? 0 : sched.refill_at;
    // The hold that lasts longest is the one to name; the service's own first.
    const struct {
        std::uint64_t until;
        int why;
    } holds[] = {{sched.pause_until, HOLD_PAUSE},
                 {sched.backoff_until, HOLD_BACKOFF},
                 {family_at, HOLD_FAMILY},
                 {token_at, HOLD_RATE}};
    std::uint64_t ready = due;
    std::uint64_t held = now;
    for (const auto& h : holds) {
        ready = latest(ready, h.until);
        if (h.until > held) {
            held = h.until;
            *hold = h.why;
        }
    }
    if (due > now)
        *hold = HOLD_NONE;  // nothing is due yet: nothing is held
    return ready;
}

void copy_address(char* field, const char* text)
{
    std::memset(field, 0, ADDRESS_TEXT_SIZE);
    std::memcpy(field, text, std::strlen(text));
}

}  // namespace

void schedule_start(std::uint64_t now, int source4, int source6, std::int32_t check_minutes,
                    std::int32_t refresh_days)
{
    sched = update_schedule{};
    sched.family[FAMILY_IPV4].source = source4;
    sched.family[FAMILY_IPV6].source = source6;
    sched.check_ms = static_cast<std::uint64_t>(check_minutes < 1 ? 1 : check_minutes) * MS_PER_MINUTE;
    sched.refresh_ms = static_cast<std::uint64_t>(refresh_days < 1 ? 1 : refresh_days) * MS_PER_DAY;
    sched.hold_ms = family_hold_ms;
    for (schedule_family& f : sched.family)
        f.unknown_since = now;
    sched.next_check_at = polled() != 0 ? later_by(now, sched.check_ms) : WAIT_FOREVER;
    sched.detect_due = noticed() | polled();
    sched.tokens = UPDATE_BURST;
    sched.backoff_ms = BACKOFF_FIRST_MS;
}

void schedule_notice(std::uint64_t now)
{
    if (!sched.reread_waiting) {
        sched.reread_waiting = true;
        sched.reread_latest = later_by(now, REREAD_DELAY_MAX_MS);
    }
    sched.reread_at = earliest(later_by(now, NOTICE_QUIET_MS), sched.reread_latest);
}

int schedule_detected(int family, const char* address)
{
    if (family < 0 || family >= FAMILY_COUNT || !sent(sched.family[family]))
        return 0;
    schedule_family& f = sched.family[family];
    // A text too long for any address is no address: never cut one short.
    if (address == nullptr || address[0] == '\0' || ::strnlen(address, ADDRESS_TEXT_SIZE) == ADDRESS_TEXT_SIZE) {
        if (f.known)
            f.unknown_since = WAIT_FOREVER;  // stamped by the next schedule_next
        f.known = false;
        return 0;
    }
    f.known = true;
    if (std::strcmp(f.address, address) == 0)
        return 0;
    copy_address(f.address, address);
    // A new address is news that a failing service may not have had: the
    // back-off gives way to it (the bucket still limits), a pause does not.
    sched.backoff_until = 0;
    return 1;
}

schedule_step schedule_next(std::uint64_t now)
{
    if (sched.stopped)
        return {SCHEDULE_STOP, 0, WAIT_FOREVER, HOLD_NONE, 0};
    stamp_unknown(now);
    if (now >= sched.next_check_at) {
        sched.detect_due |= polled();
        sched.next_check_at = later_by(now, sched.check_ms);
    }
    if (sched.reread_waiting && now >= sched.reread_at) {
        sched.reread_waiting = false;
        sched.detect_due |= noticed();
    }
    if (sched.detect_due != 0) {
        int families = sched.detect_due;
        sched.detect_due = 0;
        return {SCHEDULE_DETECT, families, now, HOLD_NONE, 0};
    }
    refill_tokens(now);
    // While a reread waits, the address about to be read is the one to send.
    int hold = HOLD_NONE;
    std::uint64_t ready = sched.reread_waiting ? WAIT_FOREVER : update_ready_at(now, &hold);
    if (ready <= now) {
        take_token(now);
        int carried = known_families();
        for (int i = 0; i < FAMILY_COUNT; i++) {
            schedule_family& f = sched.family[i];
            if ((carried & family_bit(i)) != 0)
                copy_address(f.sent, f.address);
            else
                copy_address(f.sent, "");  // left out: the service keeps what it holds
        }
        sched.in_flight = true;
        return {SCHEDULE_UPDATE, carried, now, HOLD_NONE, 0};
    }
    std::uint64_t wake = earliest(ready, sched.next_check_at);
    if (sched.reread_waiting)
        wake = earliest(wake, sched.reread_at);
    // An unknown family holds updates even while none is due: said at once.
    std::uint64_t family_at = family_hold_end();
    if (hold == HOLD_NONE && !sched.reread_waiting && family_at > now && family_at != WAIT_FOREVER && !sched.in_flight)
        return {SCHEDULE_WAIT, 0, wake, HOLD_FAMILY, family_at};
    return {SCHEDULE_WAIT, 0, wake, hold, hold == HOLD_NONE ? 0 : ready};
}

int schedule_myip(char* out, int size)
{
    if (size < 1)
        return 0;
    std::memset(out, 0, static_cast<std::size_t>(size));
    int len = 0;
    for (const schedule_family& f : sched.family) {
        if (!sent(f) || f.sent[0] == '\0')
            continue;
        int n = std::snprintf(out + len, static_cast<std::size_t>(size - len), len == 0 ? "%s" : ",%s", f.sent);
        if (n < 0 || n >= size - len) {
            std::memset(out, 0, static_cast<std::size_t>(size));  // never a partial myip
            return 0;
        }
        len += n;
    }
    return 1;
}

void schedule_result(std::uint64_t now, const update_verdict& verdict)
{
    if (!sched.in_flight)
        return;
    sched.in_flight = false;
    if (verdict.kind == VERDICT_DONE) {
        for (schedule_family& f : sched.family)
            if (sent(f) && f.sent[0] != '\0')
                copy_address(f.accepted, f.sent);
        sched.ever_accepted = true;
        sched.accepted_at = now;
        sched.backoff_ms = BACKOFF_FIRST_MS;
        sched.backoff_until = 0;
        return;
    }
    if (verdict.kind == VERDICT_STOPPED) {
        sched.stopped = true;
        return;
    }
    if (verdict.kind == VERDICT_PAUSED)
        sched.pause_until = later_by(now, verdict.pause_ms);
    sched.backoff_until = later_by(now, sched.backoff_ms);
    sched.backoff_ms = earliest(sched.backoff_ms * 2, BACKOFF_CAP_MS);
}
