// Address following: the addresses found on the host or by a check service,
// an update when they change (and at the refresh), and between the two a
// wait for the kernel's notice of a change, the next check or the refresh.
#include "schedule/schedule.h"

#include "config/config.h"
#include "detect/detect.h"
#include "diag/diag.h"
#include "platform/platform.h"
#include "update/update.h"

#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

// Reads each family of families, and gives the schedule what was found.
void detect_families(int families)
{
    for (address_family family : ALL_FAMILIES) {
        if ((families & family_bit(family)) == 0)
            continue;
        const schedule_family& f = agent.schedule.family[family];
        const address_source& source = agent.source[family];
        detected_address found{};
        detect_result r = f.source == SOURCE_CHECK     ? detect_check(family, source.url, &found)
                          : f.source == SOURCE_GATEWAY ? detect_gateway(&found)
                                                       : detect_interface(family, &found);
        if (r == DETECT_FOUND && source.has_host_id)
            join_host_id(&found, source.host_id);
        char before[ADDRESS_TEXT_SIZE];
        std::memcpy(before, f.address, sizeof before);
        bool changed = schedule_detected(family, r == DETECT_FOUND ? found.text : nullptr) == 1;
        if (changed && before[0] != '\0') {
            char msg[LOG_MSG_SIZE];
            std::snprintf(msg, sizeof msg, "%s address is now %s (was %s).", family_name(family), found.text,
                          before);
            log_message(0, msg);
        }
    }
}

// A change since the service last accepted an update (the first is none).
bool sent_for_a_change()
{
    if (!agent.schedule.ever_accepted)
        return false;
    for (const schedule_family& f : agent.schedule.family)
        if (f.source != SOURCE_NONE && f.sent[0] != '\0' && std::strcmp(f.sent, f.accepted) != 0)
            return true;
    return false;
}

// One update with what was detected in place of MYIP.
void send_update()
{
    char myip[FAMILY_COUNT * ADDRESS_TEXT_SIZE];
    char target[REQUEST_TARGET_SIZE];
    bool change = false;
    update_verdict verdict;
    if (!schedule_myip(myip, sizeof myip) || !build_update_target(target, sizeof target, myip)) {
        verdict = refuse_target();
    } else {
        change = sent_for_a_change();
        verdict = report_cycle(update_exchange(target), myip);
    }
    agent.cycle_verdict = verdict;
    const answer_code* code = answer_code_of_body(agent.reply_body, agent.reply_body_len);
    if (change && verdict.kind == VERDICT_DONE && code != nullptr && std::strcmp(code->word, "nochg") == 0)
        log_message(1, "The service already held the changed address: its \"nochg\" was no update.");
    schedule_result(control.clock_ms(), verdict);
    announce_status();
}

// The local time at which a deadline of the schedule's clock falls, as the
// log's own timestamps show it.
void format_deadline(std::uint64_t until, char* out, std::size_t size)
{
    std::time_t now = static_cast<std::time_t>(control.wall_clock_s());
    std::time_t at = wall_time_of(until, now, control.clock_ms());
    format_time(out, size, at - now >= 86400 ? "%a %b %d %H:%M:%S" : "%H:%M:%S", at);
}

// The family that holds the other's update: IPv6 where it is sent and unknown.
address_family unknown_family()
{
    const schedule_family& f6 = agent.schedule.family[FAMILY_IPV6];
    return f6.source != SOURCE_NONE && !f6.known ? FAMILY_IPV6 : FAMILY_IPV4;
}

// An update that waits is said once per hold, with the time it may go.
void say_hold(const schedule_step& step)
{
    update_schedule& s = agent.schedule;
    if (step.hold == HOLD_NONE || (step.hold == s.said_hold && step.hold_until == s.said_until))
        return;
    s.said_hold = step.hold;
    s.said_until = step.hold_until;
    char at[32];
    format_deadline(step.hold_until, at, sizeof at);
    char msg[LOG_MSG_SIZE];
    if (step.hold == HOLD_RATE) {
        std::snprintf(msg, sizeof msg, "Update held until %s by the one-a-minute bound.", at);
        log_message(1, msg);
        return;
    }
    if (step.hold == HOLD_BACKOFF)
        std::snprintf(msg, sizeof msg, "Update held until %s after a failed update.", at);
    else if (step.hold == HOLD_PAUSE)
        std::snprintf(msg, sizeof msg, "Update held until %s at the service's request.", at);
    else
        std::snprintf(msg, sizeof msg, "Update held until %s: no %s address is known; %s goes alone then.", at,
                      family_name(unknown_family()), family_name(other_family(unknown_family())));
    log_warning(msg);
}

// An update without a family that is followed: said once, until one carries both again.
void say_alone(int carried, int followed)
{
    update_schedule& s = agent.schedule;
    if (carried == followed) {
        s.said_alone = false;
        return;
    }
    if (s.said_alone)
        return;
    s.said_alone = true;
    address_family left = (carried & family_bit(FAMILY_IPV6)) == 0 ? FAMILY_IPV6 : FAMILY_IPV4;
    char msg[LOG_MSG_SIZE];
    std::snprintf(msg, sizeof msg, "%s sent alone: %s is left as the service holds it, as no %s address is known.",
                  family_name(other_family(left)), family_name(left), family_name(left));
    log_warning(msg);
}

// The interface and the gateway both follow the kernel's notices.
bool uses_interface()
{
    for (const schedule_family& f : agent.schedule.family)
        if (f.source == SOURCE_INTERFACE || f.source == SOURCE_GATEWAY)
            return true;
    return false;
}

// Whether a change of IPv6 alone matters: not where only the gateway, whose
// address is IPv4's, follows the notices.
bool follows_ipv6()
{
    const schedule_family& f4 = agent.schedule.family[FAMILY_IPV4];
    const schedule_family& f6 = agent.schedule.family[FAMILY_IPV6];
    return f4.source != SOURCE_GATEWAY || f6.source == SOURCE_INTERFACE;
}

// The wait on the change socket alone, or with the gateway's announcements
// beside it: 1 the change socket is readable (an announcement heard, too, is a notice), 0
// the deadline, -1 a failure.
int wait_readable_or_announced(int fd, std::uint64_t until)
{
    if (!announce_listening())
        return control.wait_readable(fd, until);
    int r = announce_wait(fd, until);
    if (r > 0 && (r & 2) != 0)
        schedule_notice(control.clock_ms());
    return r < 0 ? -1 : (r & 1) != 0 ? 1 : 0;
}

// Waits for the next step: a change notice, or the deadline.
void wait_for(std::uint64_t until)
{
    int fd = changes_descriptor();
    if (fd == -1 && uses_interface()) {
        // Without the kernel's notices the interface is read again, and the
        // change socket tried again, every CHECK minutes: never a wait without end.
        std::uint64_t now = control.clock_ms();
        std::uint64_t retry = now + agent.schedule.check_ms;
        if (wait_readable_or_announced(-1, retry < until ? retry : until) == 0 && control.clock_ms() >= retry) {
            changes_open();
            schedule_notice(control.clock_ms());
        }
        return;
    }
    int r = wait_readable_or_announced(fd, until);
    if (r == 1) {
        int changes = changes_read();
        // The gateway's address is IPv4's: what changes IPv6 alone leaves it.
        if (changes == CHANGED_IPV6 && !follows_ipv6())
            changes = 0;
        if (changes > 0)
            schedule_notice(control.clock_ms());
        else if (changes < 0) {
            // The socket failed: a new one, and whatever it missed read afresh.
            changes_close();
            changes_open();
            schedule_notice(control.clock_ms());
        }
    } else if (r < 0 && fd != -1) {
        changes_close();
        changes_open();
    }
}

// A single update with no address to send: it is not sent.
void say_no_address()
{
    char msg[LOG_MSG_SIZE + TEXT_FIELD_SIZE];
    std::snprintf(msg, sizeof msg, "*** ERROR - No address detected: update of \"%s\" not sent.", agent.hostname);
    log_message(0, msg);
}

}  // namespace

int detect_for_one_update(char* myip, int size)
{
    schedule_start(control.clock_ms(), agent.source[FAMILY_IPV4].kind, agent.source[FAMILY_IPV6].kind,
                   agent.check_minutes, agent.refresh_days);
    schedule_step step = schedule_next(control.clock_ms());
    if (step.action == SCHEDULE_DETECT) {
        detect_families(step.families);
        step = schedule_next(control.clock_ms());
    }
    // Anything but an update due now: an address is missing, and nothing goes.
    if (step.action == SCHEDULE_UPDATE && schedule_myip(myip, size))
        return 1;
    say_no_address();
    return 0;
}

void follow_addresses()
{
    int source4 = agent.source[FAMILY_IPV4].kind;
    int source6 = agent.source[FAMILY_IPV6].kind;
    bool single = agent.period_hours < 1;
    schedule_start(control.clock_ms(), source4, source6, agent.check_minutes, agent.refresh_days);
    // Opened before the first reading, so that no change slips between the two.
    if (!single && uses_interface())
        changes_open();
    if (!single && source4 == SOURCE_GATEWAY)
        announce_open();
    int followed = (source4 != SOURCE_NONE ? family_bit(FAMILY_IPV4) : 0) |
                   (source6 != SOURCE_NONE ? family_bit(FAMILY_IPV6) : 0);
    bool detected = false;
    while (agent.running.load()) {
        schedule_step step = schedule_next(control.clock_ms());
        if (step.action == SCHEDULE_DETECT) {
            detect_families(step.families);
            detected = true;
        } else if (step.action == SCHEDULE_UPDATE) {
            say_alone(step.families, followed);
            agent.schedule.said_hold = HOLD_NONE;
            send_update();
            if (single)
                break;
        } else if (step.action == SCHEDULE_STOP) {
            break;
        } else if (single && detected) {
            // Nothing to send: never a placeholder, never half a pair.
            agent.cycle_verdict = VERDICT_NOT_SENT;
            say_no_address();
            announce_status();
            break;
        } else {
            if (!single)
                say_hold(step);
            wait_for(step.wake_at);
        }
    }
    changes_close();
    announce_close();
}
