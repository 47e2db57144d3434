// An update's verdict: the status that ended it and, when that is 2xx and
// the service answers in its codes, the service's answer for each host name;
// and the exit code it comes to.
#include "update/update.h"

#include "diag/diag.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

// "a,b,...": HOSTNAME's bytes name at most half as many hosts.
constexpr int MAX_HOSTS = TEXT_FIELD_SIZE / 2;

struct host_names {
    char text[TEXT_FIELD_SIZE];  // HOSTNAME, each name ended by a NUL
    const char* name[MAX_HOSTS];
    int count;
};

// The comma-separated names of HOSTNAME, blanks around each dropped, empty
// ones left out; HOSTNAME whole when it names none.
void split_host_names(host_names& h)
{
    std::memset(h.text, 0, sizeof h.text);
    std::memcpy(h.text, agent.hostname, strnlen(agent.hostname, sizeof h.text - 1));
    h.count = 0;
    char* p = h.text;
    while (*p != '\0' && h.count < MAX_HOSTS) {
        char* end = std::strchr(p, ',');
        char* next = end == nullptr ? p + std::strlen(p) : end + 1;
        if (end == nullptr)
            end = p + std::strlen(p);
        while (p < end && *p == ' ')
            p++;
        while (end > p && end[-1] == ' ')
            end--;
        *end = '\0';
        if (end > p)
            h.name[h.count++] = p;
        p = next;
    }
    if (h.count == 0) {
        h.name[0] = agent.hostname;
        h.count = 1;
    }
}

// Logs each host's answer; the update comes to the worst of them, and a
// host without an answer fails it.
verdict_kind report_answers(const char* sent)
{
    host_names hosts;
    split_host_names(hosts);
    host_answer answers[MAX_HOSTS];
    read_answers(agent.reply_body, agent.reply_body_len, answers, hosts.count, sent);
    verdict_kind worst = VERDICT_DONE;
    for (int i = 0; i < hosts.count; i++) {
        const answer_code* code = answers[i].code;
        const char* name = hosts.name[i];
        // Room for the longest host name: the record names it whole.
        char msg[LOG_MSG_SIZE + TEXT_FIELD_SIZE];
        if (code == nullptr)
            std::snprintf(msg, sizeof msg,
                          "*** ERROR - Service gave no known answer for \"%s\": its update is not confirmed.", name);
        else if (code->kind != VERDICT_DONE)
            std::snprintf(msg, sizeof msg, "*** ERROR - Service answered \"%s\" for \"%s\": %s.", code->word, name,
                          code->meaning);
        else if (answers[i].second[0] != '\0')
            std::snprintf(msg, sizeof msg, "Service answered \"%s\" for \"%s\": %s %s and %s.", code->word, name,
                          code->meaning_at, answers[i].address, answers[i].second);
        else if (answers[i].address[0] != '\0')
            std::snprintf(msg, sizeof msg, "Service answered \"%s\" for \"%s\": %s %s.", code->word, name,
                          code->meaning_at, answers[i].address);
        else
            std::snprintf(msg, sizeof msg, "Service answered \"%s\" for \"%s\": %s.", code->word, name, code->meaning);
        verdict_kind kind = code == nullptr ? VERDICT_FAILED : code->kind;
        log_message(kind == VERDICT_DONE ? 1 : 0, msg);
        if (kind > worst)
            worst = kind;
    }
    return worst;
}

// The usual cause of a failure status after the request was sent.
struct status_cause {
    std::int32_t status;
    const char* cause;
};
const status_cause status_causes[] = {
    {400, "the service could not read the request: check the values of HOSTNAME, MYIP and MX"},
    {403, "the service forbids the update: check that USERID may update HOSTNAME there"},
    {404, "the path is not the service's update path: check SERVICE"},
};

const char* cause_of(std::int32_t status)
{
    for (const status_cause& c : status_causes)
        if (c.status == status)
            return c.cause;
    return nullptr;
}

constexpr std::int64_t DEFAULT_PAUSE_S = PAUSE_MINUTES * 60;  // a 429 that names no time: as long as "911"'s

// "2 minutes", "1 day", "90 seconds".
void describe_seconds(std::int64_t s, char* out, std::size_t size)
{
    const char* unit = "second";
    std::int64_t n = s;
    if (s % 86400 == 0) {
        unit = "day";
        n = s / 86400;
    } else if (s % 3600 == 0) {
        unit = "hour";
        n = s / 3600;
    } else if (s % 60 == 0) {
        unit = "minute";
        n = s / 60;
    }
    std::snprintf(out, size, "%lld %s%s", static_cast<long long>(n), unit, n == 1 ? "" : "s");
}

// Why a 429's pause is not the length it named: "" when it is.
const char* pause_reason(std::int64_t asked)
{
    if (agent.reply_retry_after[0] == '\0')
        return ", as it named no time";
    if (asked < 0)
        return ", as its Retry-After is none of its forms";
    if (asked < RETRY_AFTER_MIN_S)
        return ", the shortest kept";
    return asked > RETRY_AFTER_MAX_S ? ", the longest kept" : "";
}

// A 429: the service asks for a pause, as long as its Retry-After says (kept
// within a minute and a day), else the default; the record says until when.
// The pause in milliseconds.
std::uint64_t report_pause_request()
{
    std::int64_t now = control.wall_clock_s();
    std::int64_t asked = retry_after_seconds(agent.reply_retry_after, now);
    std::int64_t pause = asked < 0 ? DEFAULT_PAUSE_S : asked;
    if (pause < RETRY_AFTER_MIN_S)
        pause = RETRY_AFTER_MIN_S;
    if (pause > RETRY_AFTER_MAX_S)
        pause = RETRY_AFTER_MAX_S;
    std::uint64_t pause_ms = static_cast<std::uint64_t>(pause) * 1000u;

    char length[32];
    describe_seconds(pause, length, sizeof length);
    char when[32];
    local_time_text(now > INT64_MAX - pause ? INT64_MAX : now + pause, when);
    char msg[LOG_MSG_SIZE + TEXT_FIELD_SIZE];
    // A single update has failed; a periodic agent only holds its next one.
    if (agent.period_hours < 1) {
        std::snprintf(msg, sizeof msg,
                      "*** ERROR - Update of \"%s\" ended with status 429: the service asks for a pause: try again "
                      "after %s (%s%s).",
                      agent.hostname, when, length, pause_reason(asked));
        log_message(0, msg);
        return pause_ms;
    }
    std::snprintf(msg, sizeof msg,
                  "Status 429 for \"%s\": the service asks for a pause: no update before %s (%s%s).", agent.hostname,
                  when, length, pause_reason(asked));
    log_warning(msg);
    return pause_ms;
}

}  // namespace

update_verdict report_cycle(std::int32_t status, const char* sent)
{
    if (status >= 200 && status <= 299) {
        // A service that does not answer in the codes is read by its status alone.
        bool coded = answer_code_of_body(agent.reply_body, agent.reply_body_len) != nullptr;
        verdict_kind kind = coded ? report_answers(sent) : VERDICT_DONE;
        return {kind, status, kind == VERDICT_PAUSED ? PAUSE_MS : 0};
    }
    if (status == 429)
        return {VERDICT_PAUSED, status, report_pause_request()};
    // Room for the longest host name: the record names it whole.
    char msg[LOG_MSG_SIZE + TEXT_FIELD_SIZE];
    if (const char* cause = cause_of(status))
        std::snprintf(msg, sizeof msg, "*** ERROR - Update of \"%s\" ended with status %d: %s.", agent.hostname,
                      static_cast<int>(status), cause);
    else
        std::snprintf(msg, sizeof msg, "*** ERROR - Update of \"%s\" ended with status %d.", agent.hostname,
                      static_cast<int>(status));
    log_message(0, msg);
    // 401 is the last status only after its repeat: the credentials were refused twice.
    if (status == 401) {
        char hint[LOG_MSG_SIZE + CONFIG_PATH_SIZE];
        std::snprintf(hint, sizeof hint,
                      "*** ERROR - The service refused the credentials: check USERID and PASSWORD in \"%s\".",
                      agent.config_path);
        log_message(0, hint);
    }
    return {VERDICT_FAILED, status, 0};
}

int cycle_exit_code(const update_verdict& verdict)
{
    switch (verdict.kind) {
    case VERDICT_DONE:
        return 0;
    case VERDICT_STOPPED:
        return EXIT_NOT_CONFIGURED;
    default:
        return 8;
    }
}
