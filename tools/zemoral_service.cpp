// zemoral-service: a local stand-in for the dynamic DNS update service, so the
// agent can be exercised end to end without leaving the machine. It answers one
// HTTP/1.0 request per connection, one connection at a time.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#ifdef ZEMORAL_SERVICE_TLS
#include <openssl/err.h>
#include <openssl/ssl.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxHead = 16 * 1024;
constexpr auto kReadTimeout = std::chrono::seconds(10);
constexpr auto kDrainTimeout = std::chrono::milliseconds(500);
constexpr std::string_view kUpdatePath = "/dyn/dyndns.php";

enum class Framing { Chunked, Length, Close };

struct Options {
    unsigned long port = 0;
    std::string user;
    std::string password;
    Framing framing = Framing::Length;
    std::string bind = "127.0.0.1";
    unsigned long count = 0;
    std::string tls_cert;  // with --tls: the certificate (and chain) and its key, PEM
    std::string tls_key;
};

// One client connection: the socket, and its TLS session with --tls.
struct Conn {
    int fd = -1;
    void* tls = nullptr;
};

// ---- stopping: the signal handler writes to a pipe that every wait polls ----

int g_wake[2] = {-1, -1};

void on_stop_signal(int) {
    const int saved = errno;
    const char byte = 1;
    const ssize_t ignored = write(g_wake[1], &byte, 1);
    (void)ignored;
    errno = saved;
}

bool install_signals() {
    if (pipe(g_wake) != 0) return false;
    fcntl(g_wake[1], F_SETFL, O_NONBLOCK);  // the handler must never block
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGTERM, &sa, nullptr) != 0 || sigaction(SIGINT, &sa, nullptr) != 0) return false;
    signal(SIGPIPE, SIG_IGN);  // a client that hangs up early must not kill us
    return true;
}

enum class Wait { Ready, Timeout, Stop };

// Waits until fd is readable, the deadline passes, or a stop was requested.
Wait wait_readable(int fd, std::optional<Clock::time_point> deadline) {
    for (;;) {
        int timeout_ms = -1;
        if (deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
            if (left.count() <= 0) return Wait::Timeout;
            timeout_ms = static_cast<int>(std::min<long long>(left.count(), INT_MAX));
        }
        pollfd fds[2] = {{fd, POLLIN, 0}, {g_wake[0], POLLIN, 0}};
        const int n = poll(fds, 2, timeout_ms);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || fds[1].revents != 0) return Wait::Stop;
        if (fds[0].revents != 0) return Wait::Ready;
    }
}

// ---- command line ----

const char* const kUsage =
    "usage: zemoral-service --port N --user U --password P\n"
    "                       [--framing chunked|length|close] [--bind 127.0.0.1] [--count N]\n"
    "                       [--tls CERT KEY]\n";

std::optional<Options> usage_error(const std::string& why) {
    std::cerr << "zemoral-service: " << why << "\n" << kUsage;
    return std::nullopt;
}

bool parse_number(std::string_view text, unsigned long max, unsigned long& out) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc{} && end == text.data() + text.size() && !text.empty() && out <= max;
}

std::optional<Framing> parse_framing(std::string_view text) {
    if (text == "chunked") return Framing::Chunked;
    if (text == "length") return Framing::Length;
    if (text == "close") return Framing::Close;
    return std::nullopt;
}

std::optional<Options> parse_args(int argc, char** argv) {
    Options o;
    bool have_port = false, have_user = false, have_password = false;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "--help") {
            std::cout << kUsage;
            std::exit(0);
        }
        if (i + 1 >= argc) return usage_error("missing value for " + flag);
        if (flag == "--tls") {
#ifdef ZEMORAL_SERVICE_TLS
            if (i + 2 >= argc) return usage_error("--tls needs a certificate and a key");
            o.tls_cert = argv[++i];
            o.tls_key = argv[++i];
            continue;
#else
            return usage_error("built without TLS (configure with -DZEMORAL_TLS=ON)");
#endif
        }
        const std::string value = argv[++i];
        if (flag == "--port") {
            if (!parse_number(value, 65535, o.port)) return usage_error("bad port: " + value);
            have_port = true;
        } else if (flag == "--user") {
            o.user = value;
            have_user = true;
        } else if (flag == "--password") {
            o.password = value;
            have_password = true;
        } else if (flag == "--framing") {
            const auto framing = parse_framing(value);
            if (!framing) return usage_error("bad framing: " + value);
            o.framing = *framing;
        } else if (flag == "--bind") {
            in_addr addr{};
            if (inet_pton(AF_INET, value.c_str(), &addr) != 1) return usage_error("bad IPv4 address: " + value);
            o.bind = value;
        } else if (flag == "--count") {
            if (!parse_number(value, ULONG_MAX, o.count)) return usage_error("bad count: " + value);
        } else {
            return usage_error("unknown option: " + flag);
        }
    }
    if (!have_port || !have_user || !have_password) return usage_error("--port, --user and --password are required");
    // Basic credentials split at the first colon, so a user name cannot hold one.
    if (o.user.find(':') != std::string::npos) return usage_error("the user name must not contain ':'");
    return o;
}

// ---- decoding helpers ----

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Strict: padded to a multiple of four, '=' only in the last two places.
std::optional<std::string> base64_decode(std::string_view in) {
    if (in.size() % 4 != 0) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < in.size(); i += 4) {
        const bool last = i + 4 == in.size();
        unsigned long bits = 0;
        int pad = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            const char c = in[i + j];
            if (c == '=' && last && j >= 2) {
                ++pad;
                bits <<= 6;
                continue;
            }
            const int v = base64_value(c);
            if (v < 0 || pad > 0) return std::nullopt;
            bits = (bits << 6) | static_cast<unsigned long>(v);
        }
        out += static_cast<char>((bits >> 16) & 0xff);
        if (pad < 2) out += static_cast<char>((bits >> 8) & 0xff);
        if (pad < 1) out += static_cast<char>(bits & 0xff);
    }
    return out;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decoded values end up in the reply body, so control characters are refused.
std::optional<std::string> percent_decode(std::string_view in) {
    std::string out;
    for (std::size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        if (c == '+') {
            c = ' ';
        } else if (c == '%') {
            if (i + 2 >= in.size()) return std::nullopt;
            const int hi = hex_value(in[i + 1]), lo = hex_value(in[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            c = static_cast<char>(hi * 16 + lo);
            i += 2;
        }
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) return std::nullopt;
        out += c;
    }
    return out;
}

using Params = std::vector<std::pair<std::string, std::string>>;

std::optional<Params> parse_query(std::string_view query) {
    Params params;
    while (!query.empty()) {
        const auto amp = query.find('&');
        const auto field = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (field.empty()) continue;
        const auto eq = field.find('=');
        auto name = percent_decode(field.substr(0, eq));
        auto value = percent_decode(eq == std::string_view::npos ? std::string_view{} : field.substr(eq + 1));
        if (!name || !value) return std::nullopt;
        params.emplace_back(std::move(*name), std::move(*value));
    }
    return params;
}

std::string param(const Params& params, std::string_view name) {
    for (const auto& [key, value] : params) {
        if (key == name) return value;
    }
    return {};
}

// ---- requests ----

struct Request {
    std::string method = "-";
    std::string target = "-";
    std::optional<std::string> authorization;
    bool malformed = false;
};

std::vector<std::string_view> split_lines(std::string_view head) {
    std::vector<std::string_view> lines;
    while (!head.empty()) {
        const auto nl = head.find('\n');
        auto line = head.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        head = nl == std::string_view::npos ? std::string_view{} : head.substr(nl + 1);
    }
    return lines;
}

bool all_chars(std::string_view s, bool (*ok)(unsigned char)) {
    for (char c : s) {
        if (!ok(static_cast<unsigned char>(c))) return false;
    }
    return !s.empty();
}

bool is_upper(unsigned char c) { return c >= 'A' && c <= 'Z'; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_visible(unsigned char c) { return c > 0x20 && c < 0x7f; }
bool is_token(unsigned char c) { return is_visible(c) && !std::strchr("\"(),/:;<=>?@[\\]{}", c); }

bool parse_request_line(std::string_view line, Request& r) {
    const auto sp1 = line.find(' ');
    const auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos) return false;
    const auto method = line.substr(0, sp1);
    const auto target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    const auto version = line.substr(sp2 + 1);
    const bool version_ok = version.size() == 8 && version.substr(0, 5) == "HTTP/" && is_digit(version[5]) &&
                            version[6] == '.' && is_digit(version[7]);
    if (!all_chars(method, is_upper) || !all_chars(target, is_visible) || target.front() != '/' || !version_ok)
        return false;
    r.method = method;
    r.target = target;
    return true;
}

bool parse_header(std::string_view line, Request& r) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || !all_chars(line.substr(0, colon), is_token)) return false;
    if (!iequals(line.substr(0, colon), "Authorization")) return true;
    if (r.authorization) return false;  // two sets of credentials: refuse to pick one
    r.authorization = std::string(trim(line.substr(colon + 1)));
    return true;
}

Request parse_request(std::string_view head) {
    Request r;
    const auto lines = split_lines(head);
    r.malformed = lines.empty() || !parse_request_line(lines[0], r);
    for (std::size_t i = 1; i < lines.size() && !r.malformed; ++i) r.malformed = !parse_header(lines[i], r);
    return r;
}

// ---- responses ----

struct Response {
    int code;
    std::string body;
    std::vector<std::string> headers;
};

const char* reason(int code) {
    switch (code) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    default: return "Error";
    }
}

Response error_response(int code, std::vector<std::string> headers = {}) {
    return {code, std::to_string(code) + " " + reason(code) + "\n", std::move(headers)};
}

bool authorized(const std::optional<std::string>& header, const Options& o) {
    if (!header) return false;
    const std::string_view value = *header;
    const auto sp = value.find(' ');
    if (sp == std::string_view::npos || !iequals(value.substr(0, sp), "Basic")) return false;
    const auto credentials = base64_decode(trim(value.substr(sp + 1)));
    return credentials && *credentials == o.user + ":" + o.password;
}

Response handle(const Request& r, const std::string& peer, const Options& o) {
    if (r.malformed) return error_response(400);
    const auto question = r.target.find('?');
    const std::string_view target = r.target;
    if (target.substr(0, question) != kUpdatePath) return error_response(404);
    if (r.method != "GET") return error_response(405, {"Allow: GET"});
    if (!authorized(r.authorization, o)) return error_response(401, {"WWW-Authenticate: Basic realm=\"zemoral\""});
    const auto params = parse_query(question == std::string_view::npos ? "" : target.substr(question + 1));
    if (!params) return error_response(400);
    const auto hostname = param(*params, "hostname");
    if (hostname.empty()) return error_response(400);
    const auto myip = param(*params, "myip");
    return {200, "good " + hostname + " " + (myip.empty() ? peer : myip) + "\n", {}};
}

std::string chunk(std::string_view data) {
    if (data.empty()) return {};
    char size[24];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return size + std::string(data) + "\r\n";
}

std::string render(const Response& r, Framing framing) {
    std::string out = "HTTP/1.0 " + std::to_string(r.code) + " " + reason(r.code) + "\r\n";
    out += "Content-Type: text/plain\r\nConnection: close\r\n";
    for (const auto& h : r.headers) out += h + "\r\n";
    switch (framing) {
    case Framing::Length:
        return out + "Content-Length: " + std::to_string(r.body.size()) + "\r\n\r\n" + r.body;
    case Framing::Close:
        return out + "\r\n" + r.body;
    case Framing::Chunked: {
        // Two chunks, so a client that only reads the first one shows up.
        const std::string_view body = r.body;
        const auto half = body.size() / 2;
        return out + "Transfer-Encoding: chunked\r\n\r\n" + chunk(body.substr(0, half)) + chunk(body.substr(half)) +
               "0\r\n\r\n";
    }
    }
    return out;
}

// ---- connections ----

enum class HeadStatus { Complete, Empty, Truncated, TooLarge, TimedOut, Stopped };

std::optional<std::size_t> head_end(const std::string& data) {
    const auto crlf = data.find("\r\n\r\n");
    const auto lf = data.find("\n\n");
    const auto end = std::min(crlf, lf);
    if (end == std::string::npos) return std::nullopt;
    return end;
}

// ---- the transport: the bare socket, or TLS over it ----

#ifdef ZEMORAL_SERVICE_TLS
SSL_CTX* g_tls = nullptr;

bool start_tls(const Options& o) {
    if (o.tls_cert.empty()) return true;
    g_tls = SSL_CTX_new(TLS_server_method());
    if (g_tls == nullptr || SSL_CTX_use_certificate_chain_file(g_tls, o.tls_cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(g_tls, o.tls_key.c_str(), SSL_FILETYPE_PEM) != 1) {
        std::cerr << "zemoral-service: cannot use " << o.tls_cert << " and " << o.tls_key << ": "
                  << ERR_reason_error_string(ERR_peek_last_error()) << "\n";
        return false;
    }
    return true;
}

// The handshake, bounded by the socket's time-outs; false after a failure.
bool accept_tls(Conn& c) {
    if (g_tls == nullptr) return true;
    SSL* ssl = SSL_new(g_tls);
    SSL_set_fd(ssl, c.fd);
    c.tls = ssl;
    ERR_clear_error();
    if (SSL_accept(ssl) == 1) return true;
    const unsigned long err = ERR_peek_last_error();
    std::cerr << "zemoral-service: TLS handshake failed: "
              << (err != 0 ? ERR_reason_error_string(err) : "the client closed the connection") << std::endl;
    return false;
}

ssize_t conn_read(Conn& c, char* buf, std::size_t n) {
    if (c.tls == nullptr) return recv(c.fd, buf, n, 0);
    const int r = SSL_read(static_cast<SSL*>(c.tls), buf, static_cast<int>(n));
    return r > 0 ? r : (SSL_get_error(static_cast<SSL*>(c.tls), r) == SSL_ERROR_ZERO_RETURN ? 0 : -1);
}

ssize_t conn_write(Conn& c, const char* data, std::size_t n) {
    if (c.tls == nullptr) return send(c.fd, data, n, MSG_NOSIGNAL);
    const int r = SSL_write(static_cast<SSL*>(c.tls), data, static_cast<int>(n));
    return r > 0 ? r : -1;
}

bool conn_pending(Conn& c) { return c.tls != nullptr && SSL_pending(static_cast<SSL*>(c.tls)) > 0; }

void end_tls(Conn& c, bool notify) {
    if (c.tls == nullptr) return;
    if (notify) SSL_shutdown(static_cast<SSL*>(c.tls));
    SSL_free(static_cast<SSL*>(c.tls));
    c.tls = nullptr;
}
#else
bool start_tls(const Options&) { return true; }
bool accept_tls(Conn&) { return true; }
ssize_t conn_read(Conn& c, char* buf, std::size_t n) { return recv(c.fd, buf, n, 0); }
ssize_t conn_write(Conn& c, const char* data, std::size_t n) { return send(c.fd, data, n, MSG_NOSIGNAL); }
bool conn_pending(Conn&) { return false; }
void end_tls(Conn&, bool) {}
#endif

// Reads up to the empty line; the whole head must arrive within kReadTimeout.
HeadStatus read_head(Conn& c, std::string& head) {
    const int fd = c.fd;
    const auto deadline = Clock::now() + kReadTimeout;
    char buf[4096];
    for (;;) {
        if (const auto end = head_end(head)) {
            head.resize(*end);
            return *end <= kMaxHead ? HeadStatus::Complete : HeadStatus::TooLarge;
        }
        if (head.size() > kMaxHead) return HeadStatus::TooLarge;
        const Wait w = conn_pending(c) ? Wait::Ready : wait_readable(fd, deadline);
        if (w == Wait::Stop) return HeadStatus::Stopped;
        if (w == Wait::Timeout) return head.empty() ? HeadStatus::Empty : HeadStatus::TimedOut;
        const ssize_t n = conn_read(c, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return head.empty() ? HeadStatus::Empty : HeadStatus::Truncated;
        head.append(buf, static_cast<std::size_t>(n));
    }
}

void send_all(Conn& c, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = conn_write(c, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // the client is gone; nothing more to do
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Closing with unread input would reset the connection and could discard the
// reply at the client, so read what it still sends, briefly, before closing.
void close_connection(Conn& c, bool notify) {
    end_tls(c, notify);
    const int fd = c.fd;
    shutdown(fd, SHUT_WR);
    const auto deadline = Clock::now() + kDrainTimeout;
    char buf[4096];
    while (wait_readable(fd, deadline) == Wait::Ready && recv(fd, buf, sizeof buf, 0) > 0) {
    }
    close(fd);
}

// Returns whether a request was answered (and so counts towards --count).
bool serve(Conn& c, const std::string& peer, const Options& o) {
    std::string head;
    const HeadStatus status = read_head(c, head);
    if (status == HeadStatus::Empty || status == HeadStatus::Stopped) return false;
    const Request request = parse_request(head);
    const Response response = status == HeadStatus::Complete   ? handle(request, peer, o)
                              : status == HeadStatus::TimedOut ? error_response(408)
                                                               : error_response(400);
    send_all(c, render(response, o.framing));
    std::cout << request.method << ' ' << request.target << " -> " << response.code << std::endl;
    return true;
}

int open_listener(const Options& o, std::string& where) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(o.port));
    inet_pton(AF_INET, o.bind.c_str(), &addr.sin_addr);
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0) {
        std::perror("zemoral-service: listen");
        if (fd >= 0) close(fd);
        return -1;
    }
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    where = o.bind + ":" + std::to_string(ntohs(addr.sin_port));
    return fd;
}

std::string address_text(const sockaddr_in& addr) {
    char text[INET_ADDRSTRLEN] = "-";
    inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
    return text;
}

int accept_client(int listener, std::string& peer) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    const int fd = accept(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    if (fd < 0) {
        if (errno != EINTR && errno != ECONNABORTED && errno != EAGAIN) {
            std::perror("zemoral-service: accept");
            std::this_thread::sleep_for(std::chrono::milliseconds(100));  // no busy loop on e.g. EMFILE
        }
        return -1;
    }
    // A client that stops reading must not wedge us either.
    const timeval send_timeout{static_cast<time_t>(kReadTimeout.count()), 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);
    // The same bound for a TLS handshake or record that stops half-way.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &send_timeout, sizeof send_timeout);
    peer = address_text(addr);
    return fd;
}

int run(const Options& o) {
    std::string where;
    const int listener = open_listener(o, where);
    if (listener < 0) return 1;
    std::cout << "listening on " << where << std::endl;
    for (unsigned long served = 0; o.count == 0 || served < o.count;) {
        if (wait_readable(listener, std::nullopt) == Wait::Stop) break;
        std::string peer;
        Conn c;
        c.fd = accept_client(listener, peer);
        if (c.fd < 0) continue;
        const bool secured = accept_tls(c);
        if (secured && serve(c, peer, o)) ++served;
        close_connection(c, secured);
    }
    close(listener);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const auto options = parse_args(argc, argv);
    if (!options) return 2;
    if (!install_signals()) {
        std::perror("zemoral-service: signals");
        return 1;
    }
    if (!start_tls(*options)) return 1;
    return run(*options);
}
