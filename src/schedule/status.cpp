// What the service manager is told: ready once the configuration is read,
// after each cycle one line a user reads in `systemctl status`, and the stop.
// A notification that does not go through changes nothing.
#include "schedule/schedule.h"

#include "config/config.h"
#include "platform/platform.h"
#include "update/update.h"

#include <cstdio>
#include <cstring>
#include <ctime>

// Both families' addresses and their separator fit where MYIP does.
static_assert(FAMILY_COUNT * ADDRESS_TEXT_SIZE + 2 <= TEXT_FIELD_SIZE);

std::time_t wall_time_of(std::uint64_t at_ms, std::time_t now, std::uint64_t now_ms)
{
    if (at_ms <= now_ms)
        return now;
    return now + static_cast<std::time_t>((at_ms - now_ms + 999) / 1000);
}

void format_time(char* out, std::size_t size, const char* form, std::time_t t)
{
    std::tm local{};
    if (localtime_r(&t, &local) == nullptr || std::strftime(out, size, form, &local) == 0)
        std::snprintf(out, size, "?");
}

namespace {

// The addresses the latest update carried: each family's under address
// following; else the one the service named, or MYIP; "" when none is known.
void addresses_of_update(char* out, std::size_t size)
{
    out[0] = '\0';
    if (detection_configured()) {
        for (const schedule_family& f : agent.schedule.family) {
            if (f.source == SOURCE_NONE || f.sent[0] == '\0')
                continue;
            std::size_t len = std::strlen(out);
            std::snprintf(out + len, size - len, "%s%s", len > 0 ? ", " : "", f.sent);
        }
        return;
    }
    host_answer answer{};
    read_answers(agent.reply_body, agent.reply_body_len, &answer, 1, agent.myip);
    const char* address = answer.address[0] != '\0' ? answer.address : agent.myip;
    if (is_graph(static_cast<unsigned char>(address[0])))
        std::snprintf(out, size, "%s", address);
}

// The service's word for the latest cycle: its code, or the status.
void word_of_cycle(char* out, std::size_t size)
{
    const answer_code* code = answer_code_of_body(agent.reply_body, agent.reply_body_len);
    std::int32_t status = agent.cycle_verdict.status;
    if (status >= 200 && status <= 299 && code != nullptr)
        std::snprintf(out, size, "%s", code->word);
    else if (status != 0)
        std::snprintf(out, size, "status %d", static_cast<int>(status));
    else
        std::snprintf(out, size, "no answer");
}

// When the next update goes, in words.
void next_update(char* out, std::size_t size, std::time_t now, std::uint64_t now_ms)
{
    char when[32];
    if (agent.period_hours < 1) {
        std::snprintf(out, size, "none (a single update)");
        return;
    }
    if (!detection_configured()) {
        std::time_t at = now + static_cast<std::time_t>(agent.period_hours) * 3600;
        format_time(when, sizeof when, "%Y-%m-%d %H:%M", at);
        std::snprintf(out, size, "%s", when);
        return;
    }
    const update_schedule& s = agent.schedule;
    if (agent.cycle_verdict.kind == VERDICT_DONE) {
        format_time(when, sizeof when, "%Y-%m-%d", wall_time_of(s.accepted_at + s.refresh_ms, now, now_ms));
        std::snprintf(out, size, "on change, refresh %s", when);
        return;
    }
    std::uint64_t at = agent.cycle_verdict.kind == VERDICT_PAUSED ? s.pause_until : s.backoff_until;
    format_time(when, sizeof when, "%Y-%m-%d %H:%M", wall_time_of(at, now, now_ms));
    std::snprintf(out, size, "not before %s", when);
}

}  // namespace

int compose_status(char* out, int size, std::time_t now, std::uint64_t now_ms)
{
    char addresses[TEXT_FIELD_SIZE];  // MYIP, or both families and their separator
    char word[32];
    char at[8];
    char next[64];
    addresses_of_update(addresses, sizeof addresses);
    word_of_cycle(word, sizeof word);
    format_time(at, sizeof at, "%H:%M", now);
    next_update(next, sizeof next, now, now_ms);
    const char* host = agent.hostname;
    std::size_t room = static_cast<std::size_t>(size);
    int n;
    switch (agent.cycle_verdict.kind) {
    case VERDICT_DONE:
        if (addresses[0] != '\0')
            n = std::snprintf(out, room, "%s \u2192 %s (%s, %s); next: %s", host, addresses, word, at, next);
        else
            n = std::snprintf(out, room, "%s updated (%s, %s); next: %s", host, word, at, next);
        break;
    case VERDICT_PAUSED:
        n = std::snprintf(out, room, "%s held (%s, %s): the service asks for a pause; next: %s", host, word, at,
                          next);
        break;
    case VERDICT_STOPPED:
        n = std::snprintf(out, room, "%s refused (%s, %s): no further update until the configuration is mended",
                          host, word, at);
        break;
    default:
        n = std::snprintf(out, room, "%s not updated (%s, %s); next: %s", host, word, at, next);
        break;
    }
    return n > 0 && n < size ? 1 : 0;
}

void announce_ready()
{
    service_manager.notify("READY=1");
}

void announce_status()
{
    char text[sizeof "STATUS=" + 2 * TEXT_FIELD_SIZE + 256];
    std::memcpy(text, "STATUS=", sizeof "STATUS=");
    int prefix = static_cast<int>(sizeof "STATUS=") - 1;
    if (compose_status(text + prefix, static_cast<int>(sizeof text) - prefix, static_cast<std::time_t>(control.wall_clock_s()),
                       control.clock_ms()))
        service_manager.notify(text);
}

void announce_stopping()
{
    service_manager.notify("STOPPING=1");
}
