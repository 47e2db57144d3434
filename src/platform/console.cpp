// Standard output as the log's console.
#include "platform.h"

#include <poll.h>
#include <unistd.h>

int console_ready()
{
    // A pipe, socket or terminal that polls writable takes a record shorter
    // than PIPE_BUF whole, without blocking.
    pollfd p{STDOUT_FILENO, POLLOUT, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) != 0 ? 1 : 0;
}
