// What the stacks over POSIX sockets share (private to this folder): the
// table of open sockets, the wait that a cancel always ends, and the
// operations that do not care what the socket carries.
#pragma once

#include "locks.h"
#include "platform.h"

#include <atomic>
#include <sys/types.h>

namespace posix_stack {

// One open socket of ours: its descriptor, its wake-up descriptor, and whether
// it has been cancelled.
struct slot {
    int fd = -1;
    int wake = -1;
    std::atomic<bool> cancelled{false};
};

constexpr int SLOT_COUNT = 32;
extern slot slots[SLOT_COUNT];

int fail_code(int code);  // records code for sock_errno; -1
int fail_errno();         // the same with errno's code
// The slot of s, or none. Only the thread that owns s uses the result without
// the lock: that thread alone closes it.
slot* find_slot(int s);
// Waits until s is ready for events; -1 with SOCEINTR once it is cancelled.
int wait_ready(slot* sl, short events);
// One non-blocking send or receive on fd, resumed after a signal: the bytes
// moved, or -1 with errno set (would_block: the socket is not ready yet).
ssize_t io_once(int fd, bool sending, void* data, int n, int flags);
bool would_block();
int lookup_service(const char* name, const char* proto, serv_entry* out);  // 1 found

int posix_sock_init();
std::uint32_t posix_inet_addr(const char* text);
int posix_gethostbyname(const char* name, host_entry* out);
int posix_socket(int domain, int type, int protocol);
// The TCP connect, the addresses raced as the table's connect says.
int posix_connect(int s, const socket_address* list, int count, connect_attempt* attempts);
int posix_send(int s, const void* data, int n, int flags);
int posix_recv(int s, void* buf, int n, int flags);
int posix_soclose(int s);
int posix_so_cancel(int s);
int posix_so_uncancel(int s);  // for the owner of s once its call has returned
int posix_sock_errno();
int posix_so_cork(int s, int on);  // TCP_CORK, and TCP_NODELAY when it ends

}  // namespace posix_stack
