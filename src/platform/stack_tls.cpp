// The TCP/IP stack carrying TLS: the POSIX stack's sockets, slots, waits and
// cancel, with OpenSSL's records on top for each socket that so_secure marked.
// For such a socket, connect is the TCP connect, the handshake and the check
// of the peer's certificate against the name it was given, so no byte of a
// request can leave before the peer is known to be the one. Any other socket
// carries plain bytes, as on the POSIX stack.
#include "platform.h"
#include "stack_slots.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace {

using namespace posix_stack;

// The TLS side of one slot. Only the thread that owns the socket touches it;
// so_cancel, on the Monitor Thread, needs nothing of it.
struct session {
    bool secure = false;  // so_secure asked for TLS, checked against peer
    char peer[256] = {};
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    int fd = -1;
    int sys_err = 0;      // errno of the last failed read or write below the records
    bool usable = false;  // handshake done and nothing failed since: a close-notify may go out
};

session sessions[SLOT_COUNT];

thread_local char last_reason[160];

session* session_of(const slot* sl)
{
    return &sessions[sl - slots];
}

int fail_tls(const char* reason)
{
    std::snprintf(last_reason, sizeof last_reason, "%s", reason != nullptr ? reason : "unknown reason");
    return fail_code(SOCETLS);
}

// ---- the records go through the socket itself, never raising SIGPIPE ----

// One send or receive below the records: a wait the socket asks for becomes
// the library's retry, any other failure is kept for the message.
int bio_io(BIO* b, bool writing, char* data, int n)
{
    auto* se = static_cast<session*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    ssize_t r = io_once(se->fd, writing, data, n, 0);
    if (r >= 0)
        return static_cast<int>(r);
    if (!would_block())
        se->sys_err = errno;
    else if (writing)
        BIO_set_retry_write(b);
    else
        BIO_set_retry_read(b);
    return -1;
}

int bio_write(BIO* b, const char* data, int n)
{
    return bio_io(b, true, const_cast<char*>(data), n);
}

int bio_read(BIO* b, char* buf, int n)
{
    return bio_io(b, false, buf, n);
}

long bio_ctrl(BIO*, int cmd, long, void*)
{
    return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

int bio_create(BIO* b)
{
    BIO_set_init(b, 1);
    return 1;
}

// The one method of every session's BIO, made at the first TLS connection
// and kept for the life of the process: a type index is process-wide and
// few (OpenSSL 3.0 spills into the type's flag bits after 127, later
// versions refuse once they are used up), so a method per connection would
// end an agent's TLS after some hundred checks. A failure to make it is
// tried again at the next connection.
plain_mutex method_lock;
BIO_METHOD* socket_method = nullptr;  // under method_lock

BIO_METHOD* make_socket_method()
{
    int index = BIO_get_new_index();
    if (index == -1)
        return nullptr;
    BIO_METHOD* m = BIO_meth_new(index | BIO_TYPE_SOURCE_SINK, "zemoral socket");
    if (m == nullptr)
        return nullptr;
    if (BIO_meth_set_write(m, bio_write) != 1 || BIO_meth_set_read(m, bio_read) != 1 ||
        BIO_meth_set_ctrl(m, bio_ctrl) != 1 || BIO_meth_set_create(m, bio_create) != 1) {
        BIO_meth_free(m);
        return nullptr;
    }
    return m;
}

const BIO_METHOD* the_socket_method()
{
    lock_hold hold(method_lock);
    if (socket_method == nullptr)
        socket_method = make_socket_method();
    return socket_method;
}

// Frees what the session holds; a close-notify first when it can go out
// without waiting (the socket is non-blocking, so one try is all it gets).
void end_session(session* se)
{
    if (se->ssl != nullptr) {
        if (se->usable)
            (void)SSL_shutdown(se->ssl);
        SSL_free(se->ssl);
    }
    SSL_CTX_free(se->ctx);
    *se = session{};
    ERR_clear_error();
}

// The context is made for each connection, so a renewed trust store counts
// from the next update on.
int start_session(session* se, int fd)
{
    ERR_clear_error();
    se->fd = fd;
    se->ctx = SSL_CTX_new(TLS_client_method());
    if (se->ctx == nullptr)
        return fail_tls(ERR_reason_error_string(ERR_peek_last_error()));
    SSL_CTX_set_min_proto_version(se->ctx, TLS1_2_VERSION);
    SSL_CTX_set_verify(se->ctx, SSL_VERIFY_PEER, nullptr);
    int trusted = tls_ca_file[0] != '\0' ? SSL_CTX_load_verify_locations(se->ctx, tls_ca_file, nullptr)
                                         : SSL_CTX_set_default_verify_paths(se->ctx);
    if (trusted != 1) {
        char reason[sizeof last_reason];
        const char* why = ERR_reason_error_string(ERR_peek_last_error());
        std::snprintf(reason, sizeof reason, "cannot load the trusted authorities%s%s (%s)",
                      tls_ca_file[0] != '\0' ? " from " : "", tls_ca_file, why != nullptr ? why : "unknown reason");
        return fail_tls(reason);
    }
    se->ssl = SSL_new(se->ctx);
    const BIO_METHOD* method = the_socket_method();
    if (se->ssl == nullptr || method == nullptr)
        return fail_tls(ERR_reason_error_string(ERR_peek_last_error()));
    BIO* bio = BIO_new(method);
    if (bio == nullptr)
        return fail_tls(ERR_reason_error_string(ERR_peek_last_error()));
    BIO_set_data(bio, se);
    SSL_set_bio(se->ssl, bio, bio);
    SSL_set_mode(se->ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);

    // An address must be in the certificate as an address (and a server
    // name may not be one); a name goes out in the server name indication
    // and must match a DNS name.
    in6_addr ip{};
    int named;
    if (::inet_pton(AF_INET, se->peer, &ip) == 1 || ::inet_pton(AF_INET6, se->peer, &ip) == 1) {
        named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(se->ssl), se->peer);
    } else {
        SSL_set_hostflags(se->ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        named = SSL_set_tlsext_host_name(se->ssl, se->peer) == 1 && SSL_set1_host(se->ssl, se->peer) == 1;
    }
    if (named != 1)
        return fail_tls(ERR_reason_error_string(ERR_peek_last_error()));
    return 0;
}

// The reason of a failed handshake in the library's words: the certificate's
// verification result when that was what failed, else the protocol's reason.
int fail_handshake(session* se)
{
    long verified = SSL_get_verify_result(se->ssl);
    if (verified != X509_V_OK)
        return fail_tls(X509_verify_cert_error_string(verified));
    unsigned long err = ERR_peek_last_error();
    if (err != 0)
        return fail_tls(ERR_reason_error_string(err));
    if (se->sys_err != 0) {
        char text[sizeof last_reason];
        return fail_tls(strerror_r(se->sys_err, text, sizeof text));
    }
    return fail_tls("the peer closed the connection");
}

// Why a read or write of records failed, as the socket's code where the
// socket failed, else SOCETLS.
int fail_records(session* se, int error)
{
    se->usable = false;
    if (error == SSL_ERROR_SYSCALL && se->sys_err != 0)
        return fail_code(sock_code_from_errno(se->sys_err));
    unsigned long err = ERR_peek_last_error();
    return fail_tls(err != 0 ? ERR_reason_error_string(err) : "the peer closed the connection");
}

// A peer that closes without a close-notify has closed all the same.
bool closed_without_notify(const session* se, int error)
{
    if (error == SSL_ERROR_SYSCALL)
        return se->sys_err == 0 && ERR_peek_last_error() == 0;
    return error == SSL_ERROR_SSL && ERR_GET_REASON(ERR_peek_last_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
}

// Waits for what the library asked for: a read may need the socket writable
// and a write readable, each under the same cancel.
int wait_for(slot* sl, int error)
{
    return wait_ready(sl, error == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN);
}

bool wants_io(int error)
{
    return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
}

// What a session's records are asked to do.
enum class record_call { handshake, write, read };

constexpr int RETRY_ENDED = -1;  // no SSL_ERROR_ value: the cancel or the wait ended it

int call_once(session* se, record_call call, void* data, int n)
{
    switch (call) {
    case record_call::handshake:
        return SSL_connect(se->ssl);
    case record_call::write:
        return SSL_write(se->ssl, data, n);
    case record_call::read:
        return SSL_read(se->ssl, data, n);
    }
    return -1;
}

// The call, tried again each time the library needs the socket ready, under
// the cancel and with the errors of the try before cleared. Its result when
// it is done (above 0) or fails in its own right, with *error the library's
// reason; -1 with *error RETRY_ENDED and the code set once the cancel or
// the wait ended it.
int call_records(slot* sl, session* se, record_call call, void* data, int n, int* error)
{
    for (;;) {
        if (sl->cancelled.load()) {
            *error = RETRY_ENDED;
            return fail_code(SOCEINTR);
        }
        ERR_clear_error();
        se->sys_err = 0;
        int r = call_once(se, call, data, n);
        if (r > 0) {
            *error = SSL_ERROR_NONE;
            return r;
        }
        *error = SSL_get_error(se->ssl, r);
        if (!wants_io(*error))
            return r;
        if (wait_for(sl, *error) < 0) {
            *error = RETRY_ENDED;
            return -1;
        }
    }
}

int tls_socket(int domain, int type, int protocol)
{
    int s = posix_socket(domain, type, protocol);
    if (s < 0)
        return -1;
    // A session that a table switch left behind names a closed descriptor:
    // free it without a word on the wire.
    session* se = session_of(find_slot(s));
    se->usable = false;
    end_session(se);
    return s;
}

// Marks s for TLS with its peer's name; the session itself starts at connect.
int tls_so_secure(int s, const char* peer)
{
    slot* sl = find_slot(s);
    if (sl == nullptr)
        return fail_code(SOCENOTSOCK);
    if (peer == nullptr)
        return fail_code(SOCEFAULT);
    session* se = session_of(sl);
    if (se->ssl != nullptr)
        return fail_code(SOCEISCONN);
    if (std::strlen(peer) >= sizeof se->peer)
        return fail_code(sock_code_from_errno(ENAMETOOLONG));
    std::snprintf(se->peer, sizeof se->peer, "%s", peer);
    se->secure = true;
    return 0;
}

int tls_connect(int s, const socket_address* list, int count, connect_attempt* attempts)
{
    slot* sl = find_slot(s);
    session* se = sl != nullptr ? session_of(sl) : nullptr;
    if (se != nullptr && se->ssl != nullptr)
        return fail_code(SOCEISCONN);
    if (posix_connect(s, list, count, attempts) != 0)
        return -1;
    if (!se->secure)
        return 0;
    if (start_session(se, sl->fd) != 0)
        return -1;
    int error = SSL_ERROR_NONE;
    if (call_records(sl, se, record_call::handshake, nullptr, 0, &error) <= 0)
        return error == RETRY_ENDED ? -1 : fail_handshake(se);
    if (SSL_get0_peer_certificate(se->ssl) == nullptr || SSL_get_verify_result(se->ssl) != X509_V_OK)
        return fail_handshake(se);
    se->usable = true;
    return 0;
}

// The session of s for a send or receive, or null with the code set; *sl
// null too when s is no socket of ours. A plain socket has a session that is
// not secure.
session* open_session(int s, slot** sl)
{
    *sl = find_slot(s);
    if (*sl == nullptr) {
        fail_code(SOCENOTSOCK);
        return nullptr;
    }
    session* se = session_of(*sl);
    if (se->secure && se->ssl == nullptr) {
        fail_code(sock_code_from_errno(ENOTCONN));
        return nullptr;
    }
    return se;
}

// A send or a receive: plain bytes on a plain socket, records on a secure one.
int tls_transfer(int s, record_call call, void* data, int n, int flags)
{
    slot* sl = nullptr;
    session* se = open_session(s, &sl);
    if (se == nullptr)
        return -1;
    const bool reading = call == record_call::read;
    if (!se->secure)
        return reading ? posix_recv(s, data, n, flags) : posix_send(s, data, n, flags);
    if (n <= 0)
        return 0;
    int error = SSL_ERROR_NONE;
    int r = call_records(sl, se, call, data, n, &error);
    if (r > 0)
        return r;
    if (reading && error == SSL_ERROR_ZERO_RETURN)
        return 0;
    se->usable = false;  // a record may be half out, or half in
    if (error == RETRY_ENDED)
        return -1;
    if (reading && closed_without_notify(se, error))
        return 0;
    return fail_records(se, error);
}

int tls_send(int s, const void* data, int n, int flags)
{
    return tls_transfer(s, record_call::write, const_cast<void*>(data), n, flags);
}

int tls_recv(int s, void* buf, int n, int flags)
{
    return tls_transfer(s, record_call::read, buf, n, flags);
}

int tls_soclose(int s)
{
    slot* sl = find_slot(s);
    if (sl != nullptr)
        end_session(session_of(sl));
    return posix_soclose(s);
}

const char* tls_sock_errtext()
{
    return last_reason;
}

int tls_so_session(int s, const char** version, const char** cipher)
{
    slot* sl = find_slot(s);
    if (sl == nullptr)
        return 0;
    const session* se = session_of(sl);
    if (se->ssl == nullptr || !se->usable)
        return 0;
    *version = SSL_get_version(se->ssl);
    *cipher = SSL_get_cipher_name(se->ssl);
    return 1;
}

}  // namespace

const tcpip_ops tcpip_tls = {
    .sock_init = posix_sock_init,
    .inet_addr = posix_inet_addr,
    .gethostbyname = posix_gethostbyname,
    .getservbyname = lookup_service,
    .socket = tls_socket,
    .connect = tls_connect,
    .send = tls_send,
    .recv = tls_recv,
    .soclose = tls_soclose,
    .so_cancel = posix_so_cancel,
    .so_uncancel = posix_so_uncancel,
    .sock_errno = posix_sock_errno,
    .so_cork = posix_so_cork,
    .so_secure = tls_so_secure,
    .sock_errtext = tls_sock_errtext,
    .so_session = tls_so_session,
};
