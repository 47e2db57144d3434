// Reading the configuration (ZEMORAL.INI, or the file --config names) into
// the agent state.
#include "config/config.h"

#include "agent/state.h"
#include "diag/diag.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The run-time fields' starting values, then the settings'.
void set_starting_values()
{
    agent.countdown.store(0);
    agent.sock.store(-1);
    std::memset(agent.rx_buf, 0, sizeof agent.rx_buf);
    agent.rx_len = 0;
    agent.rx_pos = 0;
    agent.rx_count = 0;
    agent.rx_closed = false;
    agent.running.store(1);
    agent.monitor_tid = -1;
    set_starting_settings();
}

// ZEMORAL.INI opened without blocking (a FIFO without a writer would block the
// open for good) and taken only when it is a regular file once links are
// followed: a FIFO, a device or a directory gives no settings, or never ends.
// The stream, or none with *not_regular telling why.
std::FILE* open_config(bool* not_regular)
{
    *not_regular = false;
    int fd = ::open(agent.config_path, O_RDONLY | O_NONBLOCK);
    if (fd < 0)
        return nullptr;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *not_regular = true;
        ::close(fd);
        return nullptr;
    }
    std::FILE* f = ::fdopen(fd, "r");
    if (f == nullptr)
        ::close(fd);
    return f;
}

// A level-0 line about the configuration that names its path between before and after.
void config_error(const char* before, const char* after)
{
    char msg[LOG_MSG_SIZE + CONFIG_PATH_SIZE];
    std::snprintf(msg, sizeof msg, "%s%s%s", before, agent.config_path, after);
    log_message(0, msg);
}

void write_listing()
{
    lock_hold hold(log_lock);
    std::FILE* f = agent.log_file.load();
    if (f == nullptr)
        return;
    std::fprintf(f, "Parsed ZEMORAL.INI Contents:\n");
    // The keys of address detection are listed only where they are used, so
    // that a configuration without them lists what it always did.
    bool detection = detection_configured();
    for (int i = 0; i < SETTING_COUNT; i++) {
        const setting& s = settings[i];
        // So is the update service's URL, only where one is set.
        if ((detection || !s.detection) && (!s.service || is_graph(static_cast<unsigned char>(s.text[0]))))
            write_setting_line(f, s);
    }
    flush_log(f);
}

}  // namespace

int read_config()
{
    set_starting_values();
    bool not_regular = false;
    std::FILE* f = open_config(&not_regular);
    if (f == nullptr) {
        config_error("*** ERROR - \"", not_regular ? "\" is not a regular file." : "\" file not found.");
        return 0;
    }
    char line[CONFIG_LINE_SIZE];
    char key[CONFIG_KEY_SIZE];
    char value[CONFIG_VALUE_SIZE];
    while (agent.running.load() && std::fgets(line, sizeof line, f) != nullptr) {
        parse_config_line(line, key, sizeof key, value, sizeof value);
        const setting* s = value[0] != '\0' ? find_setting(key) : nullptr;
        if (s != nullptr)
            store_setting(*s, value);
    }
    std::fclose(f);

    // Only a signal clears running while the file is read: the settings are
    // then cut short, and the interrupt handler reports the end instead.
    if (!agent.running.load())
        return 0;

    if (agent.verbose.load() >= 2)
        write_listing();

    if (!is_graph(static_cast<unsigned char>(agent.userid[0]))) {
        config_error("*** ERROR - No \"userid\" in \"", "\" file.");
        return 0;
    }
    if (!is_graph(static_cast<unsigned char>(agent.password[0]))) {
        config_error("*** ERROR - No \"password\" in \"", "\" file.");
        return 0;
    }
    if (!is_graph(static_cast<unsigned char>(agent.hostname[0]))) {
        config_error("*** ERROR - No \"hostname\" in \"", "\" file.");
        return 0;
    }
    return check_settings();
}
