// Sleep, threads, process exit, the clock that counts suspend and the main
// thread's wait.
#include "platform.h"
#include "locks.h"
#include "poll_until.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace {

// A sleep on the clock that counts suspend: a machine that slept through the
// end of the period wakes the agent as it resumes.
void posix_DosSleep(std::uint32_t ms)
{
    timespec until{};
    ::clock_gettime(CLOCK_BOOTTIME, &until);
    until.tv_sec += static_cast<time_t>(ms / 1000);
    until.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000L;
    }
    while (::clock_nanosleep(CLOCK_BOOTTIME, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

// Sanitizers keep shadow state on the stack and need far more than the 32 KB
// the agent asks for.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t SANITIZER_STACK = 1u << 20;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr std::size_t SANITIZER_STACK = 1u << 20;
#else
constexpr std::size_t SANITIZER_STACK = 0;
#endif
#else
constexpr std::size_t SANITIZER_STACK = 0;
#endif

std::size_t stack_size_for(unsigned requested)
{
    std::size_t size = requested;
    long minimum = ::sysconf(_SC_THREAD_STACK_MIN);
    if (minimum > 0 && size < static_cast<std::size_t>(minimum))
        size = static_cast<std::size_t>(minimum);
    if (size < SANITIZER_STACK)
        size = SANITIZER_STACK;
    // The C library's own calls (formatted output among them) want headroom.
    if (size < 65536)
        size = 65536;
    return size;
}

// Thread identifiers are small numbers, the index of a table entry plus one.
struct thread_entry {
    pthread_t thread;
    bool used;
    bool joining;  // DosWaitThread is waiting for it
    void (*entry)(void*);
    void* arg;
};

constexpr int THREAD_COUNT = 16;
thread_entry threads[THREAD_COUNT];
plain_mutex threads_lock;

void* thread_body(void* p)
{
    auto* t = static_cast<thread_entry*>(p);
    t->entry(t->arg);
    return nullptr;
}

int posix_beginthread(void (*entry)(void*), void* /*stack*/, unsigned stack_size, void* arg)
{
    lock_hold hold(threads_lock);
    for (int i = 0; i < THREAD_COUNT; i++) {
        thread_entry& t = threads[i];
        if (t.used)
            continue;
        t.entry = entry;
        t.arg = arg;
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, stack_size_for(stack_size));
        int err = pthread_create(&t.thread, &attr, thread_body, &t);
        pthread_attr_destroy(&attr);
        if (err != 0) {
            errno = err;
            return -1;
        }
        t.used = true;
        return i + 1;
    }
    errno = EAGAIN;
    return -1;
}

unsigned long posix_DosWaitThread(int* tid, unsigned long /*option*/)
{
    if (tid == nullptr || *tid < 1 || *tid > THREAD_COUNT)
        return ERROR_INVALID_THREADID;
    thread_entry& t = threads[*tid - 1];
    pthread_t thread;
    {
        lock_hold hold(threads_lock);
        if (!t.used || t.joining)
            return ERROR_INVALID_THREADID;
        t.joining = true;
        thread = t.thread;
    }
    int err = pthread_join(thread, nullptr);
    lock_hold hold(threads_lock);
    t.joining = false;
    if (err != 0)
        return ERROR_INVALID_THREADID;
    t.used = false;
    return 0;
}

// Ends the process at once: other threads may still run, so no static
// destructor and no atexit handler may touch what they use.
void posix_exit(int code)
{
    // Threads left running are let go, so that no thread checker takes them
    // for leaked; the lock is only tried, as its holder may be stopping too.
    if (threads_lock.try_lock()) {
        for (thread_entry& t : threads)
            if (t.used && !t.joining)  // a thread being joined is not ours to let go
                pthread_detach(t.thread);
        threads_lock.unlock();
    }
    std::fflush(stdout);
    ::_exit(code);
}

// The stop event and the wake event share one lock and one condition.
plain_mutex event_lock;
pthread_cond_t event_posted;  // on the monotonic clock, so a clock step cannot stretch a pause
pthread_once_t event_once = PTHREAD_ONCE_INIT;
bool stop_event = false;  // guarded by event_lock
bool wake_event = false;  // guarded by event_lock

void init_events()
{
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&event_posted, &attr);
    pthread_condattr_destroy(&attr);
}

void posix_wait_stop_event(std::uint32_t ms)
{
    pthread_once(&event_once, init_events);
    timespec until{};
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += static_cast<time_t>(ms / 1000);
    until.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000L;
    }
    lock_hold hold(event_lock);
    while (!stop_event)
        if (pthread_cond_timedwait(&event_posted, &event_lock.m, &until) == ETIMEDOUT)
            break;
    // A post is taken by the wait that sees it, so a stale one costs one pause.
    stop_event = false;
}

void post(bool& event)
{
    pthread_once(&event_once, init_events);
    lock_hold hold(event_lock);
    event = true;
    pthread_cond_broadcast(&event_posted);
}

void posix_post_stop_event()
{
    post(stop_event);
}

void posix_wait_wake_event()
{
    pthread_once(&event_once, init_events);
    lock_hold hold(event_lock);
    while (!stop_event && !wake_event)
        pthread_cond_wait(&event_posted, &event_lock.m);
    stop_event = false;
    wake_event = false;
}

void posix_post_wake_event()
{
    post(wake_event);
}

std::uint64_t posix_clock_ms()
{
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000u + static_cast<std::uint64_t>(now.tv_nsec / 1000000L);
}

std::int64_t posix_wall_clock_s()
{
    return static_cast<std::int64_t>(std::time(nullptr));
}

// poll's own timeout stops while the machine sleeps, so a deadline is a
// timer on the clock that counts suspend, polled beside the descriptor: it
// fires as the machine resumes past it, and no sooner. Made once; the main
// thread's alone.
int boot_timer = -1;
pthread_once_t boot_timer_once = PTHREAD_ONCE_INIT;

void open_boot_timer()
{
    boot_timer = ::timerfd_create(CLOCK_BOOTTIME, TFD_CLOEXEC | TFD_NONBLOCK);
}

bool arm_boot_timer(std::uint64_t until_ms)
{
    pthread_once(&boot_timer_once, open_boot_timer);
    if (boot_timer == -1)
        return false;
    itimerspec at{};
    at.it_value.tv_sec = static_cast<time_t>(until_ms / 1000);
    at.it_value.tv_nsec = static_cast<long>(until_ms % 1000) * 1000000L;
    return ::timerfd_settime(boot_timer, TFD_TIMER_ABSTIME, &at, nullptr) == 0;
}

int posix_wait_readable(int fd, std::uint64_t until_ms)
{
    // poll ignores a negative descriptor, so fd -1 waits for the deadline alone.
    pollfd watched = {fd, POLLIN, 0};
    int n = poll_until(&watched, 1, until_ms);
    if (n <= 0)
        return n;
    if ((watched.revents & POLLNVAL) != 0) {
        errno = EBADF;
        return -1;
    }
    return 1;  // an error or hang-up too: the read that follows reports it
}

}  // namespace

int poll_until(pollfd* fds, int count, std::uint64_t until_ms)
{
    if (count < 0 || count > POLL_UNTIL_MOST) {
        errno = EINVAL;
        return -1;
    }
    bool timed = until_ms != WAIT_FOREVER && posix_clock_ms() < until_ms && arm_boot_timer(until_ms);
    pollfd watched[POLL_UNTIL_MOST + 1];
    for (int i = 0; i < count; i++)
        watched[i] = pollfd{fds[i].fd, fds[i].events, 0};
    watched[count] = pollfd{timed ? boot_timer : -1, POLLIN, 0};
    for (;;) {
        // Without the timer (none could be made), poll's timeout stands in.
        int timeout = timed || until_ms == WAIT_FOREVER ? -1 : poll_timeout_ms(posix_clock_ms(), until_ms);
        int n = ::poll(watched, static_cast<nfds_t>(count + 1), timeout);
        if (n < 0 && errno != EINTR)
            return -1;
        int ready = 0;
        for (int i = 0; i < count; i++) {
            fds[i].revents = n > 0 ? watched[i].revents : 0;
            ready += fds[i].revents != 0 ? 1 : 0;
        }
        if (ready > 0)
            return ready;
        if (n > 0) {
            std::uint64_t expirations = 0;
            (void)::read(boot_timer, &expirations, sizeof expirations);
        }
        if (n == 0 && timeout == 0)
            return 0;
        // The timer, a step of a long wait or EINTR: what is left is measured again.
        if (until_ms != WAIT_FOREVER && posix_clock_ms() >= until_ms)
            return 0;
    }
}

int poll_timeout_ms(std::uint64_t now_ms, std::uint64_t until_ms)
{
    if (until_ms == WAIT_FOREVER)
        return -1;
    if (now_ms >= until_ms)
        return 0;
    std::uint64_t left = until_ms - now_ms;
    return left > static_cast<std::uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(left);
}

void open_standard_descriptors()
{
    for (int fd = 0; fd <= 2; fd++) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // The lowest free descriptor is fd itself, as the ones below are open.
        int null_fd = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null_fd != -1 && null_fd != fd) {
            ::dup2(null_fd, fd);
            ::close(null_fd);
        }
    }
}

const control_ops control_posix = {
    .DosSleep = posix_DosSleep,
    .beginthread = posix_beginthread,
    .DosWaitThread = posix_DosWaitThread,
    .exit = posix_exit,
    .wait_stop_event = posix_wait_stop_event,
    .post_stop_event = posix_post_stop_event,
    .clock_ms = posix_clock_ms,
    .wait_readable = posix_wait_readable,
    .wait_wake_event = posix_wait_wake_event,
    .post_wake_event = posix_post_wake_event,
    .wall_clock_s = posix_wall_clock_s,
};

control_ops control = control_posix;
