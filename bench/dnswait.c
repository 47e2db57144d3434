/* Starts the agent in DIR and asks the DNS server on 127.0.0.1 at PORT, over
 * and over without a pause, for NAME's A record until the answer holds
 * ADDRESS; then waits for the agent to end. Prints the microseconds from the
 * agent's start to that answer and to its exit, and its exit code:
 *   dnswait PORT NAME ADDRESS DIR AGENT      ->  "answered_us exited_us code"
 * With PORT "-" it asks nothing and prints "- exited_us code": the same clock
 * around an update with no DNS server behind the service. Gives up after
 * 10 s (exit 1). */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static long long now_us(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000 + t.tv_nsec / 1000;
}

/* A query for name's A record, no recursion asked; its length. */
static size_t make_query(unsigned char* q, size_t cap, const char* name, uint16_t id)
{
    size_t n = 12;
    memset(q, 0, 12);
    q[0] = (unsigned char)(id >> 8);
    q[1] = (unsigned char)id;
    q[5] = 1; /* one question */
    for (const char* label = name; *label;) {
        const char* dot = strchr(label, '.');
        size_t len = dot ? (size_t)(dot - label) : strlen(label);
        if (len == 0 || len > 63 || n + len + 6 > cap)
            return 0;
        q[n++] = (unsigned char)len;
        memcpy(q + n, label, len);
        n += len;
        label += len + (dot ? 1 : 0);
    }
    q[n++] = 0;
    q[n++] = 0, q[n++] = 1; /* A */
    q[n++] = 0, q[n++] = 1; /* IN */
    return n;
}

/* Past a name at r[at], labels or a compression pointer; 0 when it overruns. */
static size_t skip_name(const unsigned char* r, size_t len, size_t at)
{
    while (at < len) {
        if ((r[at] & 0xC0) == 0xC0)
            return at + 2 <= len ? at + 2 : 0;
        if (r[at] == 0)
            return at + 1;
        at += 1 + (size_t)r[at];
    }
    return 0;
}

/* Whether the reply to id answers NOERROR with an A record of address. */
static int holds(const unsigned char* r, size_t len, uint16_t id, const struct in_addr* address)
{
    if (len < 12 || r[0] != (unsigned char)(id >> 8) || r[1] != (unsigned char)id || !(r[2] & 0x80) ||
        (r[3] & 0x0F) != 0)
        return 0;
    unsigned answers = (unsigned)r[6] << 8 | r[7];
    size_t at = skip_name(r, len, 12);
    if (at == 0 || at + 4 > len)
        return 0;
    at += 4;
    for (unsigned i = 0; i < answers; i++) {
        at = skip_name(r, len, at);
        if (at == 0 || at + 10 > len)
            return 0;
        unsigned type = (unsigned)r[at] << 8 | r[at + 1];
        size_t rdlen = (size_t)r[at + 8] << 8 | r[at + 9];
        at += 10;
        if (at + rdlen > len)
            return 0;
        if (type == 1 && rdlen == 4 && memcmp(r + at, address, 4) == 0)
            return 1;
        at += rdlen;
    }
    return 0;
}

int main(int argc, char** argv)
{
    if (argc != 6)
        return 2;
    int ask = strcmp(argv[1], "-") != 0;
    struct in_addr address;
    if (inet_pton(AF_INET, argv[3], &address) != 1)
        return 2;
    struct sockaddr_in server = {.sin_family = AF_INET, .sin_port = htons((uint16_t)atoi(argv[1]))};
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int s = ask ? socket(AF_INET, SOCK_DGRAM, 0) : -1;
    if (ask && (s < 0 || connect(s, (struct sockaddr*)&server, sizeof server) != 0))
        return 1;

    long long start = now_us();
    pid_t agent = fork();
    if (agent == 0) {
        int null = open("/dev/null", O_WRONLY);
        if (chdir(argv[4]) != 0 || null < 0)
            _exit(127);
        dup2(null, 1);
        dup2(null, 2);
        execl(argv[5], argv[5], (char*)NULL);
        _exit(127);
    }
    if (agent < 0)
        return 1;

    long long answered = -1;
    uint16_t id = (uint16_t)getpid();
    while (ask && answered < 0 && now_us() - start < 10000000) {
        unsigned char q[512], r[4096];
        size_t qlen = make_query(q, sizeof q, argv[2], ++id);
        if (qlen == 0 || send(s, q, qlen, 0) != (ssize_t)qlen)
            return 1;
        struct pollfd p = {s, POLLIN, 0};
        while (poll(&p, 1, 100) == 1) {
            ssize_t n = recv(s, r, sizeof r, 0);
            if (n <= 0)
                break;
            if (r[0] == q[0] && r[1] == q[1]) {
                if (holds(r, (size_t)n, id, &address))
                    answered = now_us() - start;
                break;
            }
        }
    }
    int status = 0;
    waitpid(agent, &status, 0);
    long long exited = now_us() - start;
    if (!ask) {
        printf("- %lld %d\n", exited, WIFEXITED(status) ? WEXITSTATUS(status) : -1);
        return 0;
    }
    if (answered < 0) {
        fprintf(stderr, "dnswait: the DNS server never answered %s for %s\n", argv[3], argv[2]);
        return 1;
    }
    printf("%lld %lld %d\n", answered, exited, WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    return 0;
}
