// The event log: one record per message in ZEMORAL.LOG, and its copy on the
// console: shortened on a terminal or a pipe, whole for the journal.
#include "diag/diag.h"

#include "state/state.h"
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

void local_time_text(std::int64_t at, char when[32])
{
    std::time_t t = static_cast<std::time_t>(at);
    std::tm local{};
    std::memset(when, 0, 32);
    if (localtime_r(&t, &local) == nullptr || asctime_r(&local, when) == nullptr)
        std::strcpy(when, "??? ??? ?? ??:??:?? ????");
    rtrim_controls(when);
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
    // Said once, on the console only (the log is what cannot take it), by the
    // next record's console write, which never holds the log lock.
    if (agent.log_write_failed || agent.verbose.load() < 0)
        return;
    agent.log_write_failed = true;
    agent.log_failure_unsaid = err != 0 ? err : -1;
}

namespace {

// Keeps the console's records in the file's order. A writer takes it before
// it lets the log lock go and writes the console after, so a console that
// blocks holds up that writer alone, never the log lock that a signal's
// handler needs. Only main waits for it without a bound, and every other
// wait for it is short, so the log lock's holder never waits long for it.
plain_mutex console_lock;

// Once a signal has come, the console gets this long for each record, for
// the lock and for the write: the process ends within a second whatever the
// console does.
constexpr int CONSOLE_SHUTDOWN_WAIT_MS = 100;

// The journal's priority of a record, as the kernel's log levels number them.
int journal_priority(int level, const char* text, bool warning)
{
    if (std::strncmp(text, "*** ERROR", 9) == 0)
        return 3;
    if (warning)
        return 4;
    if (level <= 0)
        return 5;
    return level == 1 ? 6 : 7;
}

// The console's copy of a record: on a terminal or a pipe the stamp and the
// first 53 characters; for the journal, which stamps each line itself, the
// whole text after its priority.
void write_console(const char* stamp, const char* text, int priority, int wait_ms)
{
    if (agent.console_journal) {
        std::size_t len = std::strlen(text);
        while (len > 0 && static_cast<unsigned char>(text[len - 1]) < 0x20)
            len--;
        const char prefix[3] = {'<', static_cast<char>('0' + priority), '>'};
        const console_piece pieces[] = {{prefix, sizeof prefix}, {text, len}, {"\n", 1}};
        console_write(pieces, 3, wait_ms);
        return;
    }
    if (agent.console_whole) {
        // Without a log file the console is all there is: the whole record.
        const console_piece pieces[] = {{stamp, std::strlen(stamp)}, {" ", 1}, {text, std::strlen(text)}, {"\n", 1}};
        console_write(pieces, 4, wait_ms);
        return;
    }
    char console[LOG_MSG_SIZE];
    std::memset(console, 0, sizeof console);
    std::strncpy(console, text, sizeof console - 1);
    rtrim_controls(console);
    console[CONSOLE_COPY_CUT] = '\0';
    char line[32 + LOG_MSG_SIZE];
    int n = std::snprintf(line, sizeof line, "%s %s\n", stamp, console);
    if (n <= 0)
        return;
    const console_piece piece = {line, std::strlen(line)};
    console_write(&piece, 1, wait_ms);
}

bool take_console(int wait_ms)
{
    if (wait_ms < 0) {
        console_lock.lock();
        return true;
    }
    return wait_ms == 0 ? console_lock.try_lock() : console_lock.lock_within(wait_ms);
}

}  // namespace

static void write_record(int level, const char* text, bool warning, bool wait_console)
{
    if (level > agent.verbose.load())
        return;
    char stamp[32];
    local_time_text(std::time(nullptr), stamp);
    int wait_ms = !wait_console ? 0 : agent.interrupted.load() ? CONSOLE_SHUTDOWN_WAIT_MS : -1;

    // Every record is flushed: an agent that sleeps for hours must not keep
    // its records in a buffer, where a kill or a power loss would lose them.
    log_lock.lock();
    if (std::FILE* f = agent.log_file.load()) {
        std::fprintf(f, "%s %s\n", stamp, text);
        flush_log(f);
    }
    bool console = take_console(wait_ms);
    int unsaid = 0;
    if (console) {
        unsaid = agent.log_failure_unsaid;
        agent.log_failure_unsaid = 0;
    }
    log_lock.unlock();
    if (!console)
        return;
    if (unsaid != 0) {
        char msg[LOG_MSG_SIZE];
        std::snprintf(msg, sizeof msg, "*** ERROR %d writing ZEMORAL.LOG.", unsaid > 0 ? unsaid : 0);
        write_console(stamp, msg, 3, wait_ms);
    }
    write_console(stamp, text, journal_priority(level, text, warning), wait_ms);
    console_lock.unlock();
}

void log_message(int level, const char* text)
{
    write_record(level, text, false, true);
}

void log_message_nowait(int level, const char* text)
{
    write_record(level, text, false, false);
}

void log_warning(const char* text)
{
    write_record(0, text, true, true);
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
