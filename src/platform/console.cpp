// Standard output as the log's console: whether it is the journal, and the
// writes, each with the wait its caller can afford.
#include "platform.h"

#include <cerrno>
#include <cstdlib>
#include <poll.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

namespace {

// A decimal number ending at end_char; false for anything else.
bool read_number(const char*& p, char end_char, unsigned long long& out)
{
    if (*p < '0' || *p > '9')
        return false;
    errno = 0;
    char* end = nullptr;
    out = std::strtoull(p, &end, 10);
    if (errno != 0 || end == nullptr || *end != end_char)
        return false;
    p = end;
    return true;
}

std::int64_t now_ms()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Waits until standard output takes bytes or deadline_ms passes (-1: no
// deadline); true when it polls writable.
bool wait_writable(std::int64_t deadline_ms)
{
    for (;;) {
        int timeout = -1;
        if (deadline_ms >= 0) {
            std::int64_t left = deadline_ms - now_ms();
            timeout = left > 0 ? static_cast<int>(left) : 0;
        }
        pollfd p{STDOUT_FILENO, POLLOUT, 0};
        int n = ::poll(&p, 1, timeout);
        if (n < 0 && errno == EINTR)
            continue;
        // A hang-up or an error is for the write to report.
        return n == 1;
    }
}

}  // namespace

int console_is_journal()
{
    // systemd puts "device:inode" of the stream it connected to standard
    // output in JOURNAL_STREAM; a descriptor since redirected elsewhere is
    // no longer the journal.
    const char* text = std::getenv("JOURNAL_STREAM");
    if (text == nullptr)
        return 0;
    unsigned long long dev = 0;
    unsigned long long ino = 0;
    const char* p = text;
    if (!read_number(p, ':', dev))
        return 0;
    p++;
    if (!read_number(p, '\0', ino))
        return 0;
    struct stat st{};
    if (::fstat(STDOUT_FILENO, &st) != 0)
        return 0;
    return static_cast<unsigned long long>(st.st_dev) == dev && static_cast<unsigned long long>(st.st_ino) == ino
               ? 1
               : 0;
}

int console_write(const console_piece* pieces, int count, int wait_ms)
{
    iovec iov[CONSOLE_PIECES_MAX];
    if (count < 0 || count > CONSOLE_PIECES_MAX)
        return 0;
    for (int i = 0; i < count; i++)
        iov[i] = iovec{const_cast<char*>(pieces[i].data), pieces[i].len};
    std::int64_t deadline = wait_ms < 0 ? -1 : now_ms() + wait_ms;
    int first = 0;
    while (first < count) {
        if (iov[first].iov_len == 0) {
            first++;
            continue;
        }
        // A pipe, socket or terminal that polls writable takes a record
        // shorter than PIPE_BUF whole, without blocking.
        if (wait_ms >= 0 && !wait_writable(deadline))
            return 0;
        ssize_t n = ::writev(STDOUT_FILENO, iov + first, count - first);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return 0;
        }
        auto done = static_cast<std::size_t>(n);
        while (first < count && done >= iov[first].iov_len) {
            done -= iov[first].iov_len;
            first++;
        }
        if (first < count) {
            iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + done;
            iov[first].iov_len -= done;
        }
    }
    return 1;
}
