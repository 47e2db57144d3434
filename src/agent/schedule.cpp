// When to detect the addresses and when to send an update, with address
// following: a state machine over agent.schedule, driven by the time it is
// given and by what the cycle reports.
#include "agent/agent.h"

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

// Read again once change notices settle.
int noticed()
{
    return families_from(SOURCE_INTERFACE) | families_from(SOURCE_GATEWAY);
}

// Never a partial myip: every family that is sent has an address right now.
bool all_known()
{
    int wanted = 0;
    for (const schedule_family& f : sched.family) {
        if (!sent(f))
            continue;
        if (!f.known)
            return false;
        wanted++;
    }
    return wanted > 0;
}

bool differs_from_accepted()
{
    for (const schedule_family& f : sched.family)
        if (sent(f) && std::strcmp(f.address, f.accepted) != 0)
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

// The earliest moment an update may go; WAIT_FOREVER while none is due.
std::uint64_t update_ready_at()
{
    if (sched.in_flight || !all_known())
        return WAIT_FOREVER;
    std::uint64_t due = differs_from_accepted() ? 0 : later_by(sched.accepted_at, sched.refresh_ms);
    std::uint64_t token_at = sched.tokens > 0 ? 0 : sched.refill_at;
    return latest(latest(due, token_at), latest(sched.backoff_until, sched.pause_until));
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
    sched.next_check_at = polled() != 0 ? later_by(now, sched.check_ms) : WAIT_FOREVER;
    sched.detect_due = noticed() | polled();
    sched.tokens = UPDATE_BURST;
    sched.backoff_ms = BACKOFF_FIRST_MS;
}

void schedule_notice(std::uint64_t now)
{
    if (!sched.settling) {
        sched.settling = true;
        sched.settle_limit = later_by(now, SETTLE_LIMIT_MS);
    }
    sched.settle_until = earliest(later_by(now, SETTLE_MS), sched.settle_limit);
}

int schedule_detected(int family, const char* address)
{
    if (family < 0 || family >= FAMILY_COUNT || !sent(sched.family[family]))
        return 0;
    schedule_family& f = sched.family[family];
    // A text too long for any address is no address: never cut one short.
    if (address == nullptr || address[0] == '\0' || ::strnlen(address, ADDRESS_TEXT_SIZE) == ADDRESS_TEXT_SIZE) {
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
        return {SCHEDULE_STOP, 0, WAIT_FOREVER};
    if (now >= sched.next_check_at) {
        sched.detect_due |= polled();
        sched.next_check_at = later_by(now, sched.check_ms);
    }
    if (sched.settling && now >= sched.settle_until) {
        sched.settling = false;
        sched.detect_due |= noticed();
    }
    if (sched.detect_due != 0) {
        int families = sched.detect_due;
        sched.detect_due = 0;
        return {SCHEDULE_DETECT, families, now};
    }
    refill_tokens(now);
    // While changes settle, the address about to be read is the one to send.
    std::uint64_t ready = sched.settling ? WAIT_FOREVER : update_ready_at();
    if (ready <= now) {
        take_token(now);
        for (schedule_family& f : sched.family)
            if (sent(f))
                copy_address(f.sent, f.address);
        sched.in_flight = true;
        return {SCHEDULE_UPDATE, 0, now};
    }
    std::uint64_t wake = earliest(ready, sched.next_check_at);
    if (sched.settling)
        wake = earliest(wake, sched.settle_until);
    return {SCHEDULE_WAIT, 0, wake};
}

int schedule_myip(char* out, int size)
{
    if (size < 1)
        return 0;
    std::memset(out, 0, static_cast<std::size_t>(size));
    int len = 0;
    for (const schedule_family& f : sched.family) {
        if (!sent(f))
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

void schedule_result(std::uint64_t now, int outcome, std::uint64_t pause_ms)
{
    if (!sched.in_flight)
        return;
    sched.in_flight = false;
    if (outcome == UPDATE_ACCEPTED) {
        for (schedule_family& f : sched.family)
            if (sent(f))
                copy_address(f.accepted, f.sent);
        sched.ever_accepted = true;
        sched.accepted_at = now;
        sched.backoff_ms = BACKOFF_FIRST_MS;
        sched.backoff_until = 0;
        return;
    }
    if (outcome == UPDATE_REFUSED) {
        sched.stopped = true;
        return;
    }
    if (outcome == UPDATE_PAUSE)
        sched.pause_until = later_by(now, pause_ms);
    sched.backoff_until = later_by(now, sched.backoff_ms);
    sched.backoff_ms = earliest(sched.backoff_ms * 2, BACKOFF_CAP_MS);
}
