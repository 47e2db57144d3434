/* A home gateway for bench/follow.sh: answers NAT-PMP's external address
 * request and PCP's MAP on 192.168.77.1 port 5351 with the address it holds,
 * and for each line on standard input (a new address) takes that address,
 * announces it to 224.0.0.1 port 5350 (NAT-PMP's form and PCP's ANNOUNCE),
 * and prints the clock of the announcement (seconds.microseconds). */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

/* Two globals carry the state between the single poll loop in main and the packet builders: the
   address being served and the epoch sent with it. Requests read it through serve, while a valid
   input line overwrites the address and then calls announce, which resets the epoch. Everything
   runs on one thread, so no reply can see a half-changed address. */
static unsigned char address[4];
static uint32_t epoch = 1000;

/* Stores v high byte first, as both protocols expect: 1000 becomes 00 00 03 E8. */
static void put32(unsigned char *p, uint32_t v)
{
    p[0] = (unsigned char)(v >> 24);
    p[1] = (unsigned char)(v >> 16);
    p[2] = (unsigned char)(v >> 8);
    p[3] = (unsigned char)v;
}

/* Fills 12 bytes of b, so the caller must provide that many. 128 marks the response to opcode 0,
   and the zeroed bytes 2 and 3 mean success. */
static void natpmp_reply(unsigned char *b)
{
    memset(b, 0, 12);
    b[1] = 128;
    put32(b + 4, epoch);
    memcpy(b + 8, address, 4);
}

static void serve(int fd)
{
    unsigned char req[1100], rep[60];
    struct sockaddr_in from;
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(fd, req, sizeof req, 0, (struct sockaddr *)&from, &len);
    if (n == 2 && req[0] == 0 && req[1] == 0) {
        natpmp_reply(rep);
        sendto(fd, rep, 12, 0, (struct sockaddr *)&from, len);
    } else if (n >= 60 && req[0] == 2 && req[1] == 1) {
        memset(rep, 0, sizeof rep);
        rep[0] = 2;
        rep[1] = 0x81;
        memcpy(rep + 4, req + 4, 4);
        put32(rep + 8, epoch);
        /* Echoes nonce, protocol and both ports, so the external port granted is the one
           suggested. */
        memcpy(rep + 24, req + 24, 20);
        /* Bytes 44 to 59 hold the address as IPv4-mapped IPv6: ten zeros, ff ff, then the four
           bytes. */
        rep[54] = rep[55] = 0xff;
        memcpy(rep + 56, address, 4);
        sendto(fd, rep, 60, 0, (struct sockaddr *)&from, len);
    }
}

static void announce(int fd)
{
    struct sockaddr_in group = {.sin_family = AF_INET, .sin_port = htons(5350)};
    unsigned char b[24];
    inet_pton(AF_INET, "224.0.0.1", &group.sin_addr);
    /* Must precede natpmp_reply, which copies the epoch; a restarted epoch tells clients that
       mappings may be lost. */
    epoch = 0;
    natpmp_reply(b);
    sendto(fd, b, 12, 0, (struct sockaddr *)&group, sizeof group);
    memset(b, 0, sizeof b);
    b[0] = 2;
    b[1] = 0x80;
    sendto(fd, b, 24, 0, (struct sockaddr *)&group, sizeof group);
}

int main(int argc, char **argv)
{
    struct sockaddr_in at = {.sin_family = AF_INET, .sin_port = htons(5351)};
    int on = 1;
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (argc != 2 || inet_pton(AF_INET, argv[1], address) != 1) {
        fprintf(stderr, "usage: gateway ADDRESS\n");
        return 2;
    }
    inet_pton(AF_INET, "192.168.77.1", &at.sin_addr);
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(fd, (struct sockaddr *)&at, sizeof at) != 0 ||
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &at.sin_addr, sizeof at.sin_addr) != 0) {
        perror("gateway");
        return 1;
    }
    printf("ready\n");
    fflush(stdout);
    for (;;) {
        struct pollfd p[2] = {{0, POLLIN, 0}, {fd, POLLIN, 0}};
        if (poll(p, 2, -1) < 0)
            continue;
        if (p[1].revents & POLLIN)
            serve(fd);
        /* POLLHUP counts too, so that a closed input reaches fgets and ends the program. */
        if (p[0].revents & (POLLIN | POLLHUP)) {
            char line[64];
            struct timespec t;
            if (fgets(line, sizeof line, stdin) == NULL)
                return 0;
            line[strcspn(line, "\n")] = '\0';
            if (inet_pton(AF_INET, line, address) != 1)
                continue;
            /* Taken before sending, so delays measured from it include the sending itself. */
            clock_gettime(CLOCK_REALTIME, &t);
            announce(fd);
            printf("%ld.%06ld\n", (long)t.tv_sec, t.tv_nsec / 1000);
            fflush(stdout);
        }
    }
}
