// The service manager's notification socket: readiness, a status line and
// the stop, each one datagram to the socket that NOTIFY_SOCKET names. The
// protocol is a stable one of plain datagrams, so no library is needed.
#include "platform.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// The socket's address: a path, or an abstract name written with a leading
// '@'. Its length, or 0 for a name of another kind or too long.
socklen_t notify_address(const char* name, sockaddr_un* out)
{
    std::memset(out, 0, sizeof *out);
    out->sun_family = AF_UNIX;
    std::size_t len = std::strlen(name);
    if ((name[0] != '/' && name[0] != '@') || len < 2 || len >= sizeof out->sun_path)
        return 0;
    std::memcpy(out->sun_path, name, len);
    if (name[0] == '@') {
        out->sun_path[0] = '\0';  // abstract: exactly len bytes, no terminating NUL
        return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);
    }
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len + 1);
}

int posix_notify(const char* state)
{
    const char* name = std::getenv("NOTIFY_SOCKET");
    if (name == nullptr || name[0] == '\0')
        return 0;
    sockaddr_un address;
    socklen_t address_len = notify_address(name, &address);
    if (address_len == 0) {
        errno = EAFNOSUPPORT;
        return -1;
    }
    // Never blocks: a manager that does not read its queue cannot hold the agent.
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd == -1)
        return -1;
    std::size_t len = std::strlen(state);
    ssize_t sent = ::sendto(fd, state, len, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address), address_len);
    int err = errno;
    ::close(fd);
    if (sent != static_cast<ssize_t>(len)) {
        errno = sent == -1 ? err : EMSGSIZE;
        return -1;
    }
    return 1;
}

}  // namespace

const service_ops service_manager_posix = {
    .notify = posix_notify,
};

service_ops service_manager = service_manager_posix;
