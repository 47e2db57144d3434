/* A loopback answer to inadyn's address check, so that it needs no network:
 * listens on 127.0.0.1 (a free port, printed on its first line) and answers
 * every request with the address given, one connection at a time, printing
 * a line for each.
 *   checkip ADDRESS */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    struct sockaddr_in at = {.sin_family = AF_INET};
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0 || bind(s, (struct sockaddr*)&at, sizeof at) != 0 || listen(s, 16) != 0 ||
        getsockname(s, (struct sockaddr*)&at, &len) != 0)
        return 1;
    printf("listening on 127.0.0.1:%d\n", ntohs(at.sin_port));
    fflush(stdout);
    char reply[256];
    int reply_len = snprintf(reply, sizeof reply, "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n%s\n", argv[1]);
    for (;;) {
        int c = accept(s, NULL, NULL);
        if (c < 0)
            continue;
        char head[4096];
        size_t got = 0;
        ssize_t n;
        while (got < sizeof head - 1 && (n = recv(c, head + got, sizeof head - 1 - got, 0)) > 0) {
            got += (size_t)n;
            head[got] = '\0';
            if (strstr(head, "\r\n\r\n") != NULL)
                break;
        }
        (void)send(c, reply, (size_t)reply_len, MSG_NOSIGNAL);
        close(c);
        printf("answered\n");
        fflush(stdout);
    }
}
