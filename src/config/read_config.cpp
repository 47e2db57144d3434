// Reading the configuration (ZEMORAL.INI, or the file --config names) into
// the agent state.
#include "config/config.h"

#include "state/state.h"
#include "diag/diag.h"

#include <cerrno>
#include <climits>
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
    reset_exchange_state();
    agent.running.store(1);
    agent.monitor_tid = -1;
    set_starting_settings();
}

// ZEMORAL.INI opened without blocking (a FIFO without a writer would block the
// open for good) and taken only when it is a regular file once links are
// followed: a FIFO, a device or a directory gives no settings, or never ends.
// Why there is no stream: the file is missing, is no regular file, or
// exists but cannot be read (*err the reason).
enum config_fault { CONFIG_MISSING, CONFIG_NOT_REGULAR, CONFIG_UNREADABLE };

// The stream, or none with *fault (and *err) telling why.
std::FILE* open_config(config_fault* fault, int* err)
{
    *fault = CONFIG_UNREADABLE;
    int fd = ::open(agent.config_path, O_RDONLY | O_NONBLOCK);
    if (fd < 0) {
        *err = errno;
        if (*err == ENOENT || *err == ENOTDIR)
            *fault = CONFIG_MISSING;
        return nullptr;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *fault = CONFIG_NOT_REGULAR;
        ::close(fd);
        return nullptr;
    }
    std::FILE* f = ::fdopen(fd, "r");
    if (f == nullptr) {
        *err = errno;
        ::close(fd);
    }
    return f;
}

// The file is there, but its bytes are not to be had: say why, and what to do.
void config_unreadable(int err)
{
    char msg[LOG_MSG_SIZE + CONFIG_PATH_SIZE];
    std::snprintf(msg, sizeof msg,
                  "*** ERROR - \"%s\" cannot be read: %s. Mend it so that the agent's user can read it.",
                  agent.config_path, std::strerror(err));
    log_message(0, msg);
}

// A level-0 line about the configuration that names its path between before and after.
void config_error(const char* before, const char* after)
{
    char msg[LOG_MSG_SIZE + CONFIG_PATH_SIZE];
    std::snprintf(msg, sizeof msg, "%s%s%s", before, agent.config_path, after);
    log_message(0, msg);
}

// The lines whose key is unknown, warned of once the whole file is read, so
// that its VERBOSE governs them as it does every other record.
struct unknown_keys {
    char key[UNKNOWN_KEYS_KEPT][CONFIG_KEY_SIZE];
    int line[UNKNOWN_KEYS_KEPT];
    int count;  // all of them, kept or not
};

void note_unknown_key(unknown_keys* u, const char* key, int line_number)
{
    if (u->count < UNKNOWN_KEYS_KEPT) {
        std::snprintf(u->key[u->count], CONFIG_KEY_SIZE, "%s", key);
        u->line[u->count] = line_number;
    }
    if (u->count < INT_MAX)
        u->count++;
}

// A line with a value whose key is none of the table's is ignored, but said:
// a misspelt key would otherwise leave its setting at the default unseen.
void warn_unknown_key(const char* key, int line_number)
{
    char msg[LOG_MSG_SIZE + CONFIG_PATH_SIZE + CONFIG_KEY_SIZE];
    const setting* nearest = nearest_setting(key);
    if (nearest != nullptr)
        std::snprintf(msg, sizeof msg, "Unknown key \"%s\" in \"%s\" line %d is ignored: did you mean %s?", key,
                      agent.config_path, line_number, nearest->key);
    else
        std::snprintf(msg, sizeof msg, "Unknown key \"%s\" in \"%s\" line %d is ignored.", key, agent.config_path,
                      line_number);
    log_warning(msg);
}

void warn_unknown_keys(const unknown_keys& u)
{
    for (int i = 0; i < u.count && i < UNKNOWN_KEYS_KEPT; i++)
        warn_unknown_key(u.key[i], u.line[i]);
    if (u.count <= UNKNOWN_KEYS_KEPT)
        return;
    char msg[LOG_MSG_SIZE + CONFIG_PATH_SIZE];
    std::snprintf(msg, sizeof msg, "%d more lines of \"%s\" with an unknown key are ignored.",
                  u.count - UNKNOWN_KEYS_KEPT, agent.config_path);
    log_warning(msg);
}

void write_listing()
{
    lock_hold hold(log_lock);
    std::FILE* f = agent.log_file.load();
    if (f == nullptr)
        return;
    std::fprintf(f, "Parsed %s Contents:\n", agent.config_path);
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
    config_fault fault = CONFIG_MISSING;
    int err = 0;
    std::FILE* f = open_config(&fault, &err);
    if (f == nullptr) {
        if (fault == CONFIG_UNREADABLE)
            config_unreadable(err);
        else
            config_error("*** ERROR - \"", fault == CONFIG_NOT_REGULAR ? "\" is not a regular file." : "\" file not found.");
        return 0;
    }
    char line[CONFIG_LINE_SIZE];
    char key[CONFIG_KEY_SIZE];
    char value[CONFIG_VALUE_SIZE];
    // A line longer than the buffer comes in pieces, each parsed as a line,
    // all of them the file's one line.
    int line_number = 0;
    bool line_begins = true;
    unknown_keys unknown{};
    while (agent.running.load() && std::fgets(line, sizeof line, f) != nullptr) {
        if (line_begins && line_number < INT_MAX)
            line_number++;
        std::size_t len = std::strlen(line);
        line_begins = len > 0 && line[len - 1] == '\n';
        parse_config_line(line, key, sizeof key, value, sizeof value);
        if (value[0] == '\0')
            continue;
        const setting* s = find_setting(key);
        if (s != nullptr)
            store_setting(*s, value);
        else
            note_unknown_key(&unknown, key, line_number);
    }
    bool failed = std::ferror(f) != 0;
    err = errno;
    std::fclose(f);
    if (failed && agent.running.load()) {
        config_unreadable(err);
        return 0;
    }

    // Only a signal clears running while the file is read: the settings are
    // then cut short, and the interrupt handler reports the end instead.
    if (!agent.running.load())
        return 0;

    read_sources();
    warn_unknown_keys(unknown);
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
