/* The floor of one update: connects to 127.0.0.1:PORT, sends the request
 * bytes of FILE in one write, reads the reply to its end, and nothing else.
 *   floor PORT FILE */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    char request[4096];
    int file = open(argv[2], O_RDONLY);
    ssize_t len = file < 0 ? -1 : read(file, request, sizeof request);
    if (len <= 0)
        return 2;
    struct sockaddr_in to = {.sin_family = AF_INET, .sin_port = htons((unsigned short)atoi(argv[1]))};
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || connect(fd, (struct sockaddr*)&to, sizeof to) != 0)
        return 1;
    if (send(fd, request, (size_t)len, MSG_NOSIGNAL) != len)
        return 1;
    char buf[4096];
    ssize_t n, total = 0;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0)
        total += n;
    close(fd);
    return n == 0 && total > 0 ? 0 : 1;
}
