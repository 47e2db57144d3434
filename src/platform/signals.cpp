// The five signals, handled on a thread of their own: the handler's work logs
// and closes a stream, which signal context does not allow.
#include "platform.h"

#include <csignal>
#include <pthread.h>

// Linux has no break signal; Ctrl-\ (SIGQUIT) stands for it. A hang-up of the
// terminal ends the agent as a termination does.
const int handled_signals[SIGNAL_COUNT] = {SIGABRT, SIGQUIT, SIGINT, SIGTERM, SIGHUP};

namespace {

void (*signal_handler)(int) = nullptr;
sigset_t waited;

void* signal_thread(void*)
{
    for (;;) {
        int sig = 0;
        if (sigwait(&waited, &sig) == 0)
            signal_handler(sig);
    }
    return nullptr;
}

}  // namespace

int start_signal_thread(void (*handler)(int))
{
    // One waiting thread per process: a second start would rewrite the set
    // that the first one is waiting on.
    static bool started = false;
    if (started)
        return 1;
    started = true;
    signal_handler = handler;
    sigemptyset(&waited);
    for (int sig : handled_signals)
        sigaddset(&waited, sig);
    if (pthread_sigmask(SIG_BLOCK, &waited, nullptr) != 0)
        return 0;
    pthread_t thread;
    if (pthread_create(&thread, nullptr, signal_thread, nullptr) != 0)
        return 0;
    pthread_detach(thread);
    return 1;
}

void ignore_broken_pipe()
{
    std::signal(SIGPIPE, SIG_IGN);
}
