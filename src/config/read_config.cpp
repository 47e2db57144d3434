// Reading ZEMORAL.INI into the agent state.
#include "config/config.h"

#include "agent/state.h"
#include "diag/diag.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Clears the whole field, then copies at most size - 1 characters.
void store_text(char* field, int size, const char* text)
{
    std::memset(field, 0, static_cast<std::size_t>(size));
    std::strncpy(field, text, static_cast<std::size_t>(size - 1));
}

void set_starting_values()
{
    agent.countdown.store(0);
    agent.sock.store(-1);
    std::memset(agent.rx_buf, 0, sizeof agent.rx_buf);
    agent.rx_len = 0;
    agent.rx_pos = 0;
    agent.rx_count = 0;
    agent.running.store(1);
    agent.monitor_tid = -1;
    agent.period_hours = 6;
    store_text(agent.hostname, sizeof agent.hostname, "");
    store_text(agent.tld, sizeof agent.tld, "");
    store_text(agent.myip, sizeof agent.myip, "1.1.1.1");
    store_text(agent.mx, sizeof agent.mx, "");
    store_text(agent.backmx, sizeof agent.backmx, "NO");
    store_text(agent.wildcard, sizeof agent.wildcard, "OFF");
    agent.verbose.store(0);
}

struct text_key {
    const char* key;
    char* field;
    int size;
};

void store_setting(const char* key, const char* value)
{
    const text_key text_keys[] = {
        {"USERID", agent.userid, sizeof agent.userid},
        {"PASSWORD", agent.password, sizeof agent.password},
        {"HOSTNAME", agent.hostname, sizeof agent.hostname},
        {"TLD", agent.tld, sizeof agent.tld},
        {"MYIP", agent.myip, sizeof agent.myip},
        {"MX", agent.mx, sizeof agent.mx},
        {"BACKMX", agent.backmx, sizeof agent.backmx},
        {"WILDCARD", agent.wildcard, sizeof agent.wildcard},
    };
    for (const text_key& k : text_keys) {
        if (std::strcmp(key, k.key) == 0) {
            store_text(k.field, k.size, value);
            return;
        }
    }
    if (std::strcmp(key, "PERIOD") == 0)
        agent.period_hours = read_decimal(value);
    else if (std::strcmp(key, "VERBOSE") == 0)
        agent.verbose.store(read_decimal(value));
}

// ZEMORAL.INI opened without blocking (a FIFO without a writer would block the
// open for good) and taken only when it is a regular file once links are
// followed: a FIFO, a device or a directory gives no settings, or never ends.
// The stream, or none with *not_regular telling why.
std::FILE* open_config(bool* not_regular)
{
    *not_regular = false;
    int fd = ::open("ZEMORAL.INI", O_RDONLY | O_NONBLOCK);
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

void write_listing()
{
    lock_hold hold(log_lock);
    std::FILE* f = agent.log_file.load();
    if (f == nullptr)
        return;
    std::fprintf(f, "Parsed ZEMORAL.INI Contents:\n");
    std::fprintf(f, "   Userid: %s\n", agent.userid);
    std::fprintf(f, "   Password: %s\n", "********");
    std::fprintf(f, "   Hostname: %s\n", agent.hostname);
    std::fprintf(f, "   Tld: %s\n", agent.tld);
    std::fprintf(f, "   Myip: %s\n", agent.myip);
    std::fprintf(f, "   Mx: %s\n", agent.mx);
    std::fprintf(f, "   Backmx: %s\n", agent.backmx);
    std::fprintf(f, "   Wildcard: %s\n", agent.wildcard);
    std::fprintf(f, "   Period: %d hours\n", agent.period_hours);
    std::fprintf(f, "   Verbose: %d\n", agent.verbose.load());
    flush_log(f);
}

}  // namespace

int read_config()
{
    set_starting_values();
    bool not_regular = false;
    std::FILE* f = open_config(&not_regular);
    if (f == nullptr) {
        log_message(0, not_regular ? "*** ERROR - \"ZEMORAL.INI\" is not a regular file."
                                   : "*** ERROR - \"ZEMORAL.INI\" file not found.");
        return 0;
    }
    char line[CONFIG_LINE_SIZE];
    char key[CONFIG_KEY_SIZE];
    char value[CONFIG_VALUE_SIZE];
    while (agent.running.load() && std::fgets(line, sizeof line, f) != nullptr) {
        parse_config_line(line, key, sizeof key, value, sizeof value);
        if (value[0] != '\0')
            store_setting(key, value);
    }
    std::fclose(f);

    // Only a signal clears running while the file is read: the settings are
    // then cut short, and the interrupt handler reports the end instead.
    if (!agent.running.load())
        return 0;

    if (agent.verbose.load() >= 2)
        write_listing();

    if (!is_graph(static_cast<unsigned char>(agent.userid[0]))) {
        log_message(0, "*** ERROR - No \"userid\" in \"ZEMORAL.INI\" file.");
        return 0;
    }
    if (!is_graph(static_cast<unsigned char>(agent.password[0]))) {
        log_message(0, "*** ERROR - No \"password\" in \"ZEMORAL.INI\" file.");
        return 0;
    }
    if (!is_graph(static_cast<unsigned char>(agent.hostname[0]))) {
        log_message(0, "*** ERROR - No \"hostname\" in \"ZEMORAL.INI\" file.");
        return 0;
    }
    return 1;
}
