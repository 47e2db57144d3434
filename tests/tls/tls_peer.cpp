/*
 * Plays a scripted TLS server on a thread of its own, handling one connection at a time. The
 * constructor loads the certificate, listens and starts serve(), which passes each accepted socket
 * to answer(); that runs the script, and done() records the outcome under lock_ and wakes the
 * waiting test. Entry i of the requests, names and handshakes belongs to the same connection. The
 * destructor sets stop_, shuts down the sockets to wake the thread, joins it and only then closes
 * and frees what it used.
 */
#include "tls_peer.h"

#include "support/loopback_server.h"

#include <chrono>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <csignal>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

SSL_CTX* as_ctx(void* p)
{
    return static_cast<SSL_CTX*>(p);
}

std::string library_error()
{
    char text[256];
    // ERR_get_error takes the oldest entry of this thread's queue, so the queue has to be cleared
    // before the call whose error is wanted.
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    return text;
}

// The close that follows sends a reset.
void reset_on_close(int fd)
{
    // Lingering switched on with a time of zero makes close drop unsent data and send a reset
    // instead of an orderly end.
    linger hard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
}

}  // namespace

TlsPeer::TlsPeer(tls_script script, int port, const char* address) : script_(std::move(script))
{
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    ctx_ = ctx;
    if (ctx == nullptr)
        return;
    if (script_.max_version != 0) {
        // Old versions need the lowest security level to be offered at all.
        SSL_CTX_set_security_level(ctx, 0);
        // A minimum of 0 means the lowest version the library supports, so only max_version limits
        // the choice.
        SSL_CTX_set_min_proto_version(ctx, 0);
        SSL_CTX_set_max_proto_version(ctx, script_.max_version);
        SSL_CTX_set_cipher_list(ctx, "DEFAULT:@SECLEVEL=0");
    }
    if (SSL_CTX_use_certificate_chain_file(ctx, script_.cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, script_.key.c_str(), SSL_FILETYPE_PEM) != 1)
        return;
    listen_fd_ = listen_on(address, port, 8, &port_);
    if (listen_fd_ >= 0)
        thread_ = std::thread([this] { serve(); });
}

TlsPeer::~TlsPeer()
{
    {
        // Either client_fd_ is already set and is shut down here, or serve() stores it later, sees
        // stop_ and shuts it down itself. Changing stop_ under the lock also keeps hang() from
        // missing the wake-up between its test and its sleep.
        std::lock_guard<std::mutex> hold(lock_);
        stop_.store(true);
        if (client_fd_ >= 0)
            ::shutdown(client_fd_, SHUT_RDWR);
    }
    changed_.notify_all();
    // Shutdown wakes the blocked accept, while the descriptor stays open until after the join so
    // that its number cannot be reused under the thread.
    if (listen_fd_ >= 0)
        ::shutdown(listen_fd_, SHUT_RDWR);
    if (thread_.joinable())
        thread_.join();
    if (listen_fd_ >= 0)
        ::close(listen_fd_);
    SSL_CTX_free(as_ctx(ctx_));
}

std::vector<std::string> TlsPeer::requests()
{
    std::lock_guard<std::mutex> hold(lock_);
    return requests_;
}

std::vector<std::string> TlsPeer::server_names()
{
    std::lock_guard<std::mutex> hold(lock_);
    return names_;
}

std::vector<bool> TlsPeer::handshakes()
{
    std::lock_guard<std::mutex> hold(lock_);
    return handshakes_;
}

std::string TlsPeer::last_failure()
{
    std::lock_guard<std::mutex> hold(lock_);
    return failure_;
}

bool TlsPeer::wait_for_connections(std::size_t n, int timeout_ms)
{
    std::unique_lock<std::mutex> hold(lock_);
    // served_ counts failed handshakes too, and the result is false if fewer than n connections
    // were recorded in time.
    return changed_.wait_for(hold, std::chrono::milliseconds(timeout_ms), [&] { return served_ >= n; });
}

bool TlsPeer::wait_for_partial_record(int timeout_ms)
{
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, std::chrono::milliseconds(timeout_ms), [&] { return partial_sent_; });
}

void TlsPeer::done(const std::string& request, const std::string& name, bool handshake)
{
    {
        std::lock_guard<std::mutex> hold(lock_);
        requests_.push_back(request);
        names_.push_back(name);
        handshakes_.push_back(handshake);
        // Raised under the same lock as the lists, so a waiter that sees the count also finds the
        // entries.
        served_++;
    }
    changed_.notify_all();
}

// Waits for the destructor.
void TlsPeer::hang()
{
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait(hold, [&] { return stop_.load(); });
}

void TlsPeer::serve()
{
    // The library writes with plain write(): an agent that closes early must
    // not end the test program with SIGPIPE. Blocked in this thread alone, so
    // the stack under test still meets the signal where it would.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

    while (!stop_.load()) {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return;
        {
            std::lock_guard<std::mutex> hold(lock_);
            client_fd_ = fd;
            if (stop_.load())
                ::shutdown(fd, SHUT_RDWR);
        }
        answer(fd);
        // Forgetting the descriptor and closing it under one lock keeps the destructor from
        // shutting down a number that is already closed.
        std::lock_guard<std::mutex> hold(lock_);
        client_fd_ = -1;
        ::close(fd);
    }
}

void TlsPeer::answer(int fd)
{
    timeval limit{10, 0};  // a client that stalls must not wedge the peer
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (script_.act == tls_script::SILENT) {
        // Recorded before hanging, so a test can wait for the connection while it is still open
        // and unanswered.
        done("", "", false);
        hang();
        return;
    }
    if (script_.act == tls_script::RESET_IN_HANDSHAKE) {
        char hello[16384];
        (void)::recv(fd, hello, sizeof hello, 0);
        reset_on_close(fd);
        done("", "", false);
        return;
    }
    SSL* ssl = SSL_new(as_ctx(ctx_));
    SSL_set_fd(ssl, fd);
    // Errors left by an earlier connection would otherwise be reported as this one's failure.
    ERR_clear_error();
    if (SSL_accept(ssl) != 1) {
        {
            std::lock_guard<std::mutex> hold(lock_);
            failure_ = library_error();
        }
        // Whatever came after the failed handshake would be request bytes.
        std::string late;
        char buf[4096];
        ssize_t n;
        timeval brief{0, 300000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &brief, sizeof brief);
        // SSL_set_fd does not hand over the descriptor, so it stays open for the raw reads below.
        // They end when the client closes, on an error or after 300 ms of silence.
        SSL_free(ssl);
        while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0)
            late.append(buf, static_cast<std::size_t>(n));
        done(late, "", false);
        return;
    }
    const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    // Copied, because the library's string belongs to ssl.
    std::string name = sni != nullptr ? sni : "";
    std::string request;
    char buf[4096];
    // Stops at the blank line after the headers. A client that closes or stalls for 10 s ends it
    // early, and what had arrived is still recorded.
    while (request.find("\r\n\r\n") == std::string::npos) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0)
            break;
        request.append(buf, static_cast<std::size_t>(n));
    }
    if (script_.act == tls_script::PARTIAL_RECORD) {
        // The reply's record made in memory; half of it goes out.
        BIO* mem = BIO_new(BIO_s_mem());
        BIO* wire = SSL_get_wbio(ssl);
        // SSL_set0_wbio releases the BIO it replaces. This extra reference keeps the socket's BIO
        // valid until it is put back.
        BIO_up_ref(wire);
        SSL_set0_wbio(ssl, mem);
        SSL_write(ssl, script_.reply.data(), static_cast<int>(script_.reply.size()));
        char* bytes = nullptr;
        long len = BIO_get_mem_data(mem, &bytes);
        (void)::send(fd, bytes, static_cast<std::size_t>(len / 2), MSG_NOSIGNAL);
        // Putting it back frees mem and the bytes inside it, so the half must have been sent
        // before this.
        SSL_set0_wbio(ssl, wire);
        // Said only once the client's kernel holds the half, acknowledged:
        // a receive that begins then finds all of it there.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // Starts at 1 so that the queue is read at least once; the ioctl then stores the count of
        // bytes not yet acknowledged.
        int unacked = 1;
        while (::ioctl(fd, SIOCOUTQ, &unacked) == 0 && unacked != 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        done(request, name, true);
        {
            std::lock_guard<std::mutex> hold(lock_);
            partial_sent_ = true;
        }
        changed_.notify_all();
        hang();
        SSL_free(ssl);
        return;
    }
    if (!script_.reply.empty())
        SSL_write(ssl, script_.reply.data(), static_cast<int>(script_.reply.size()));
    // Recorded before the connection ends, so a waiting test need not wait for the client to
    // close.
    done(request, name, true);
    switch (script_.end) {
    case tls_script::CLOSE_NOTIFY:
        // A single call sends the close_notify alert without waiting for the client's.
        SSL_shutdown(ssl);
        SSL_free(ssl);
        ::shutdown(fd, SHUT_WR);
        // Reading until the client closes matters: closing with unread data makes the kernel send
        // a reset, which could cost the client the reply.
        while (::recv(fd, buf, sizeof buf, 0) > 0) {
        }
        break;
    // The same orderly end of the TCP stream, but without the alert, since SSL_free sends none.
    case tls_script::CLOSE:
        SSL_free(ssl);
        ::shutdown(fd, SHUT_WR);
        while (::recv(fd, buf, sizeof buf, 0) > 0) {
        }
        break;
    case tls_script::RESET:
        SSL_free(ssl);
        reset_on_close(fd);
        break;
    }
}
