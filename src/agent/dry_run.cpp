// --dry-run: the configuration read and the addresses detected as a start
// would, then the update's URL and request printed instead of sent. No log
// file is opened, so the records, faults included, go to the console whole.
#include "agent/agent.h"

#include "config/config.h"
#include "diag/diag.h"
#include "net/net.h"
#include "platform/platform.h"
#include "update/update.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// A check service is asked under the watchdog, as in a start.
int detect_under_watchdog(char* myip, int size)
{
    if (!start_monitor_thread())
        return 0;
    int found = detect_for_one_update(myip, size);
    agent.running.store(0);
    control.post_stop_event();
    control.DosWaitThread(&agent.monitor_tid, DCWW_WAIT);
    return found;
}

// The request as the terminal shows it: each line without its carriage return.
void print_request(const char* url, const char* head)
{
    std::printf("URL: %s\nRequest:\n", url);
    for (const char* p = head; *p != '\0'; p++)
        if (!(p[0] == '\r' && p[1] == '\n'))
            std::putchar(*p);
}

}  // namespace

int dry_run()
{
    open_standard_descriptors();
    ignore_broken_pipe();
    agent.console_whole = true;
    if (!start_network())
        return 8;
    if (!read_config())
        return 8;
    char myip[FAMILY_COUNT * ADDRESS_TEXT_SIZE] = "";
    bool detection = detection_configured();
    if (detection && !detect_under_watchdog(myip, sizeof myip))
        return 8;
    char target[REQUEST_TARGET_SIZE];
    if (!build_update_target(target, sizeof target, detection ? myip : nullptr)) {
        refuse_target();
        return 8;
    }
    char url[REQUEST_TARGET_SIZE + SERVICE_PART_SIZE + 32];
    char head[REQUEST_LINE_SIZE * 4];
    if (!service_url_of(target, url, sizeof url) || !request_text(target, head, sizeof head)) {
        refuse_target();
        return 8;
    }
    print_request(url, head);
    // The placeholder is no address of the user's: say so before it is sent for real.
    if (!detection && std::strcmp(agent.myip, "1.1.1.1") == 0)
        std::printf("Note: myip=1.1.1.1 is a placeholder, not your address: no address source is set. Set "
                    "DETECT4 (or DETECT6) to \"interface\" or a check service's URL, or MYIP to the record's "
                    "address.\n");
    std::fflush(stdout);
    return 0;
}
