// Inside the platform: a poll whose deadline is on the clock that counts
// suspend, for every wait of the main thread.
#pragma once

#include <cstdint>
#include <poll.h>

// Polls fds[0..count) (at most POLL_UNTIL_MOST) until one is ready or the
// boot-clock deadline until_ms (WAIT_FOREVER: none) has passed: how many are
// ready (their revents set), 0 at the deadline, -1 with errno on failure.
constexpr int POLL_UNTIL_MOST = 8;
int poll_until(pollfd* fds, int count, std::uint64_t until_ms);
