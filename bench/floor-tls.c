/* The floor of one update over HTTPS: connects to 127.0.0.1:PORT, makes a
 * TLS session that trusts the authorities of CA_FILE and checks the address
 * 127.0.0.1, sends the request bytes of FILE in one write, reads the reply to
 * its end, and nothing else.
 *   floor-tls PORT CA_FILE FILE */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc != 4)
        return 2;
    char request[4096];
    int file = open(argv[3], O_RDONLY);
    ssize_t len = file < 0 ? -1 : read(file, request, sizeof request);
    if (len <= 0)
        return 2;
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == NULL || SSL_CTX_load_verify_locations(ctx, argv[2], NULL) != 1)
        return 1;
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, NULL);
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    struct sockaddr_in to = {.sin_family = AF_INET, .sin_port = htons((unsigned short)atoi(argv[1]))};
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || connect(fd, (struct sockaddr*)&to, sizeof to) != 0)
        return 1;
    SSL* ssl = SSL_new(ctx);
    if (ssl == NULL || SSL_set_fd(ssl, fd) != 1 ||
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1") != 1 || SSL_connect(ssl) != 1)
        return 1;
    if (SSL_write(ssl, request, (int)len) != len)
        return 1;
    char buf[4096];
    int n, total = 0;
    while ((n = SSL_read(ssl, buf, sizeof buf)) > 0)
        total += n;
    close(fd);
    return total > 0 ? 0 : 1;
}
