// The event log: one record per message in ZEMORAL.LOG, a shortened one on the
// console.
#include "diag/diag.h"

#include "agent/state.h"
#include "platform/platform.h"

#include <cerrno>
#include <cstring>
#include <ctime>

recursive_mutex log_lock;

void rtrim_controls(char* s)
{
    std::size_t n = std::strlen(s);
    while (n > 0 && static_cast<unsigned char>(s[n - 1]) < 0x20) {
        s[n - 1] = '\0';
        n--;
    }
}

void make_log_copy(char* copy, int size, const char* line)
{
    std::memset(copy, 0, static_cast<std::size_t>(size));
    std::strncpy(copy, line, static_cast<std::size_t>(size - 1));
    rtrim_controls(copy);
    if (size > LOG_COPY_CUT)
        copy[LOG_COPY_CUT] = '\0';
}

// The local time in asctime form without its line end: 24 characters.
static void make_timestamp(char stamp[32])
{
    std::time_t now = std::time(nullptr);
    std::tm local{};
    std::memset(stamp, 0, 32);
    if (localtime_r(&now, &local) == nullptr || asctime_r(&local, stamp) == nullptr)
        std::strcpy(stamp, "??? ??? ?? ??:??:?? ????");
    rtrim_controls(stamp);
}

void flush_log(std::FILE* f)
{
    bool failed = std::fflush(f) != 0 || std::ferror(f) != 0;
    int err = errno;
    std::clearerr(f);
    if (!failed) {
        agent.log_write_failed = false;
        return;
    }
    // Said once, on the console only: the log is what cannot take it.
    if (agent.log_write_failed || agent.verbose.load() < 0)
        return;
    agent.log_write_failed = true;
    char stamp[32];
    make_timestamp(stamp);
    std::fprintf(stdout, "%s *** ERROR %d writing ZEMORAL.LOG.\n", stamp, err);
    std::fflush(stdout);
}

static void write_record(int level, const char* text, bool wait_console)
{
    if (level > agent.verbose.load())
        return;
    char stamp[32];
    make_timestamp(stamp);

    char console[LOG_MSG_SIZE];
    std::memset(console, 0, sizeof console);
    std::strncpy(console, text, sizeof console - 1);
    rtrim_controls(console);
    console[CONSOLE_COPY_CUT] = '\0';

    // Every record is flushed: an agent that sleeps for hours must not keep
    // its records in a buffer, where a kill or a power loss would lose them.
    lock_hold hold(log_lock);
    if (std::FILE* f = agent.log_file.load()) {
        std::fprintf(f, "%s %s\n", stamp, text);
        flush_log(f);
    }
    if (!wait_console && !console_ready())
        return;
    // Without a log file the console is all there is: the whole record.
    std::fprintf(stdout, "%s %s\n", stamp, agent.console_whole ? text : console);
    std::fflush(stdout);
}

void log_message(int level, const char* text)
{
    write_record(level, text, true);
}

void log_message_nowait(int level, const char* text)
{
    write_record(level, text, false);
}

void log_warning(const char* text)
{
    write_record(0, text, true);
}

int open_log()
{
    std::FILE* f = std::fopen("ZEMORAL.LOG", "a");
    if (f == nullptr)
        return 0;
    lock_hold hold(log_lock);
    agent.log_file.store(f);
    agent.log_write_failed = false;
    return 1;
}

void close_log()
{
    lock_hold hold(log_lock);
    if (std::FILE* f = agent.log_file.exchange(nullptr))
        std::fclose(f);
}
