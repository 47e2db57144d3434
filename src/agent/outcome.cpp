// What a cycle came to: the status that ended it and, when that is 2xx and
// the service answers in its codes, the service's answer for each host name.
#include "agent/agent.h"

#include "diag/diag.h"
#include "update/update.h"

#include <cstdio>
#include <cstring>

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

// What one host's answer makes of the cycle; no answer fails it.
cycle_outcome outcome_of(const answer_code* code)
{
    if (code == nullptr)
        return CYCLE_FAILED;
    if (code->kind == ANSWER_DONE)
        return CYCLE_DONE;
    return code->kind == ANSWER_PAUSE ? CYCLE_PAUSED : CYCLE_STOPPED;
}

// Logs each host's answer; what the cycle came to is the worst of them.
cycle_outcome report_answers()
{
    host_names hosts;
    split_host_names(hosts);
    host_answer answers[MAX_HOSTS];
    read_answers(agent.reply_body, agent.reply_body_len, answers, hosts.count);
    cycle_outcome result = CYCLE_DONE;
    for (int i = 0; i < hosts.count; i++) {
        const answer_code* code = answers[i].code;
        const char* name = hosts.name[i];
        // Room for the longest host name: the record names it whole.
        char msg[LOG_MSG_SIZE + TEXT_FIELD_SIZE];
        if (code == nullptr)
            std::snprintf(msg, sizeof msg,
                          "*** ERROR - Service gave no known answer for \"%s\": its update is not confirmed.", name);
        else if (code->kind != ANSWER_DONE)
            std::snprintf(msg, sizeof msg, "*** ERROR - Service answered \"%s\" for \"%s\": %s.", code->word, name,
                          code->meaning);
        else if (answers[i].address[0] != '\0')
            std::snprintf(msg, sizeof msg, "Service answered \"%s\" for \"%s\": %s %s.", code->word, name,
                          code->meaning_at, answers[i].address);
        else
            std::snprintf(msg, sizeof msg, "Service answered \"%s\" for \"%s\": %s.", code->word, name, code->meaning);
        cycle_outcome outcome = outcome_of(code);
        log_message(outcome == CYCLE_DONE ? 1 : 0, msg);
        if (outcome > result)
            result = outcome;
    }
    return result;
}

}  // namespace

void report_cycle(std::int32_t status)
{
    agent.cycle_status = status;
    if (status >= 200 && status <= 299) {
        // A service that does not answer in the codes is read by its status alone.
        bool coded = answer_code_of_body(agent.reply_body, agent.reply_body_len) != nullptr;
        agent.cycle_result = coded ? report_answers() : CYCLE_DONE;
        return;
    }
    agent.cycle_result = CYCLE_FAILED;
    // Room for the longest host name: the record names it whole.
    char msg[LOG_MSG_SIZE + TEXT_FIELD_SIZE];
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
}

int cycle_exit_code()
{
    switch (agent.cycle_result) {
    case CYCLE_DONE:
        return 0;
    case CYCLE_STOPPED:
        return EXIT_NOT_CONFIGURED;
    default:
        return 8;
    }
}
