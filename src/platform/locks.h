// Locks over POSIX threads directly: the product links only the C library, so
// it takes nothing of the C++ runtime's mutexes, which throw on failure.
#pragma once

#include <pthread.h>
#include <time.h>

// A mutex; it also meets std::lock_guard and std::unique_lock, for the tests.
struct plain_mutex {
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    void lock() { pthread_mutex_lock(&m); }
    void unlock() { pthread_mutex_unlock(&m); }
    bool try_lock() { return pthread_mutex_trylock(&m) == 0; }
    // Waits at most ms for the lock, tried every millisecond on the monotonic
    // clock, which no step of the wall clock stretches; true when taken.
    bool lock_within(int ms)
    {
        timespec start{};
        clock_gettime(CLOCK_MONOTONIC, &start);
        for (;;) {
            if (try_lock())
                return true;
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            long long waited = (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000;
            if (waited >= ms)
                return false;
            timespec step{0, 1000000};
            nanosleep(&step, nullptr);
        }
    }
};

// A mutex that its holder may take again.
struct recursive_mutex {
    pthread_mutex_t m = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
    void lock() { pthread_mutex_lock(&m); }
    void unlock() { pthread_mutex_unlock(&m); }
    bool try_lock() { return pthread_mutex_trylock(&m) == 0; }
};

// Holds a lock for the rest of the scope.
template <class Lock>
class lock_hold {
public:
    explicit lock_hold(Lock& l) : l_(l) { l_.lock(); }
    ~lock_hold() { l_.unlock(); }
    lock_hold(const lock_hold&) = delete;
    lock_hold& operator=(const lock_hold&) = delete;

private:
    Lock& l_;
};
