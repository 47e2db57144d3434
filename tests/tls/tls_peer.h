// A scripted TLS peer on 127.0.0.1 (or another local address) for the TLS
// tests: for each connection it shakes hands with the given certificate,
// records the request bytes that arrive in the clear and the server name the
// client asked for, then answers, or misbehaves at a chosen moment of the
// handshake or the reply.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

struct tls_script {
    enum behaviour {
        ANSWER,            // handshake, read the request head, send reply, then end
        SILENT,            // accept the TCP connection, never answer the handshake
        RESET_IN_HANDSHAKE,  // read the client's first flight, then reset
        PARTIAL_RECORD,    // handshake and request, then half of the reply's record, then hang
    };
    enum ending { CLOSE_NOTIFY, CLOSE, RESET };
    std::string cert;           // PEM file: the certificate, and its chain if any
    std::string key;            // PEM file
    std::string reply;
    behaviour act = ANSWER;
    ending end = CLOSE_NOTIFY;  // after the reply
    int max_version = 0;        // highest protocol version offered (0: the library's)
};

class TlsPeer {
public:
    // Listens on address and port (0: any free port); every connection
    // follows the script.
    explicit TlsPeer(tls_script script, int port = 0, const char* address = "127.0.0.1");
    ~TlsPeer();
    TlsPeer(const TlsPeer&) = delete;
    TlsPeer& operator=(const TlsPeer&) = delete;

    bool listening() const { return listen_fd_ >= 0; }
    int port() const { return port_; }
    // Per connection: the bytes received after the handshake, the server
    // name indication ("" when none came), and whether the handshake ended well.
    std::vector<std::string> requests();
    std::vector<std::string> server_names();
    std::vector<bool> handshakes();
    // The server's own reason for its last failed handshake.
    std::string last_failure();
    // Waits until n connections have been served or are hanging.
    bool wait_for_connections(std::size_t n, int timeout_ms);
    // Whether a PARTIAL_RECORD peer has sent its half record and the
    // client's kernel has acknowledged it.
    bool wait_for_partial_record(int timeout_ms);

private:
    void serve();
    void answer(int fd);
    void hang();
    void done(const std::string& request, const std::string& name, bool handshake);

    tls_script script_;
    void* ctx_ = nullptr;
    int listen_fd_ = -1;
    int client_fd_ = -1;  // under lock_: shut down by the destructor to end a wait
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::string> requests_;
    std::vector<std::string> names_;
    std::vector<bool> handshakes_;
    std::string failure_;
    std::size_t served_ = 0;
    bool partial_sent_ = false;
    std::thread thread_;
};
