// zemoral-service: a local stand-in for the dynamic DNS update service, so the
// agent can be exercised end to end without leaving the machine. It answers one
// HTTP/1.0 request per connection, each connection on a thread of its own
// (up to kMaxClients at once), so a client that sends nothing delays no other:
// an update, from a real DNS server behind it with --dns, or with --check an
// address check, honest or hostile.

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
#include <condition_variable>
#include <iostream>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "service_dns.h"

#ifdef ZEMORAL_SERVICE_TLS
#include <openssl/err.h>
#include <openssl/ssl.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;

// Limit on a request head in bytes. read_head applies it to a finished head and also to bytes that
// pile up without an empty line, so one connection buffers at most about this plus one 4096-byte
// read.
constexpr std::size_t kMaxHead = 16 * 1024;
// One deadline covers the whole head, not each read. accept_client also uses this value for the
// socket's send and receive time-outs, so a change here moves all three.
constexpr auto kReadTimeout = std::chrono::seconds(10);
constexpr auto kDrainTimeout = std::chrono::milliseconds(500);
constexpr std::string_view kUpdatePath = "/dyn/dyndns.php";
constexpr std::size_t kMaxBinds = 4;
constexpr std::size_t kMaxHosts = 20;  // more in one request: "numhost"
// run calls reap_workers before each accept, and that is where this limit holds. Connections
// beyond it stay in the kernel's listen queue until a thread ends.
constexpr std::size_t kMaxClients = 32;  // connections served at once; more wait to be accepted
// check_answer appends lines of 64 bytes until the body is at least this long: 2097152 / 64 =
// 32768 lines.
constexpr std::size_t kHugeBody = 2 * 1024 * 1024;

// How the client learns where the body ends: by chunk sizes, by a Content-Length header, or by the
// end of the connection.
enum class Framing { Chunked, Length, Close };

// What a check answers: the address, or one of the hostile answers.
enum class Answer { Address, None, Two, Private, Status500, Huge, Trickle, Close };

// Filled once by parse_args and constant afterwards, so the connection threads read it without a
// lock. run joins those threads before it returns, which keeps the object alive for them.
struct Options {
    unsigned long port = 0;
    std::string user;
    std::string password;
    Framing framing = Framing::Length;
    std::vector<std::string> binds;  // addresses to listen on; none given: 127.0.0.1
    // Zero means no limit: serve_connection increments its counter before comparing, so the first
    // value compared is 1.
    unsigned long count = 0;
    std::string path = std::string(kUpdatePath);
    std::string tls_cert;  // with --tls: the certificate (and chain) and its key, PEM
    std::string tls_key;
    // Port 0 stands for "no DNS server". parse_args refuses --dns 0 for that reason, and handle
    // tests the port to choose its kind of answer.
    service::DnsBackend dns;  // with --dns: where the records live
    bool check = false;       // --check: answer address checks instead of updates
    Answer answer = Answer::Address;
    std::string check_address;  // the address a check names; empty: the peer's
    unsigned long trickle_ms = 100;
};

// One client connection: the socket, and its TLS session with --tls.
struct Conn {
    int fd = -1;
    // An SSL* held as void*, so that the struct is the same in a build without OpenSSL. Null means
    // the bare socket. accept_tls sets it and end_tls frees it.
    void* tls = nullptr;
};

// ---- stopping: the signal handler writes to a pipe that every wait polls ----

int g_wake[2] = {-1, -1};

// Runs in signal context, where write is allowed but locks and streams are not. No code reads the
// byte back, so the pipe stays readable and every later poll, in whichever thread, sees the stop.
void on_stop_signal(int) {
    // The signal can land between a failed call and the check of its errno, such as the EINTR
    // tests after conn_read and conn_write, so the handler must leave errno as it found it.
    const int saved = errno;
    const char byte = 1;
    const ssize_t ignored = write(g_wake[1], &byte, 1);
    (void)ignored;
    errno = saved;
}

bool install_signals() {
    // The pipe must exist before the handlers are installed, or an early signal would write to
    // descriptor -1 and the stop would be lost.
    if (pipe2(g_wake, O_CLOEXEC) != 0) return false;
    fcntl(g_wake[1], F_SETFL, O_NONBLOCK);  // the handler must never block
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGTERM, &sa, nullptr) != 0 || sigaction(SIGINT, &sa, nullptr) != 0) return false;
    // Plain sends pass MSG_NOSIGNAL, but this also covers the writes OpenSSL makes itself and a
    // standard output whose reader has gone.
    signal(SIGPIPE, SIG_IGN);  // a client that hangs up early must not kill us
    return true;
}

enum class Wait { Ready, Timeout, Stop };

// Waits until one of fds is readable (its index in ready), the deadline
// passes, or a stop was requested. No fds: a pause that a stop cuts short.
Wait wait_any(const std::vector<int>& fds, std::optional<Clock::time_point> deadline, std::size_t& ready) {
    std::vector<pollfd> polled;
    for (const int fd : fds) polled.push_back({fd, POLLIN, 0});
    // The stop pipe goes last, so that an index in polled is also an index in fds.
    polled.push_back({g_wake[0], POLLIN, 0});
    for (;;) {
        int timeout_ms = -1;
        if (deadline) {
            // Rounded up: a poll that ends before the deadline would end the wait early.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
            if (left.count() <= 0) return Wait::Timeout;
            // poll takes an int. A longer wait is capped, and the loop computes the remaining time
            // again and goes on.
            timeout_ms = static_cast<int>(std::min<long long>(left.count(), INT_MAX));
        }
        const int n = poll(polled.data(), polled.size(), timeout_ms);
        // The time left is recomputed on the next round, so interruptions do not lengthen the
        // wait. If the signal was a stop request, its byte is already in the pipe and the next
        // poll returns at once.
        if (n < 0 && errno == EINTR) continue;
        // A stop wins over descriptors that are ready at the same moment. A failing poll is
        // reported as a stop too, since repeating it could spin.
        if (n < 0 || polled.back().revents != 0) return Wait::Stop;
        for (ready = 0; ready < fds.size(); ++ready) {
            // Any event counts, including the POLLERR and POLLHUP that poll reports unasked: the
            // read or accept that follows then meets the error or the end. After a poll that timed
            // out nothing matches, and the check above returns Timeout.
            if (polled[ready].revents != 0) return Wait::Ready;
        }
    }
}

// Whether a stop was requested, without waiting.
bool stop_requested() {
    pollfd p{g_wake[0], POLLIN, 0};
    // Any nonzero result counts, so a failing poll means stop here as it does in wait_any.
    return poll(&p, 1, 0) != 0;
}

// Waits until fd is readable, the deadline passes, or a stop was requested.
Wait wait_readable(int fd, std::optional<Clock::time_point> deadline) {
    std::size_t ready = 0;
    return wait_any({fd}, deadline, ready);
}

// ---- command line ----

const char* const kUsage =
    "usage: zemoral-service --port N --user U --password P\n"
    "                       [--framing chunked|length|close] [--bind ADDR]... [--count N]\n"
    "                       [--path /dyn/dyndns.php] [--tls CERT KEY]\n"
    "                       [--dns PORT --key FILE [--zone dyn.example.test]]\n"
    "       zemoral-service --check --port N [--answer KIND] [--address A] [--trickle-ms N]\n"
    "                       [--framing ...] [--bind ADDR]... [--count N] [--tls CERT KEY]\n"
    "       KIND: address, none, two, private, 500, huge, trickle, close\n";

// Returns an empty optional so that parse_args can report and leave in one statement; main turns
// it into exit status 2.
std::optional<Options> usage_error(const std::string& why) {
    std::cerr << "zemoral-service: " << why << "\n" << kUsage;
    return std::nullopt;
}

// from_chars takes no sign and skips no blanks for an unsigned type, and the whole text must be
// used: "80x" fails because parsing ends at the x. On false, out may already hold a refused value,
// such as 70000 against a limit of 65535, so callers must not use it.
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

std::optional<Answer> parse_answer(std::string_view text) {
    static constexpr std::pair<std::string_view, Answer> kinds[] = {
        {"address", Answer::Address}, {"none", Answer::None},   {"two", Answer::Two},
        {"private", Answer::Private}, {"500", Answer::Status500}, {"huge", Answer::Huge},
        {"trickle", Answer::Trickle}, {"close", Answer::Close}};
    for (const auto& [name, kind] : kinds) {
        if (text == name) return kind;
    }
    return std::nullopt;
}

// The buffer fits the larger of the two families and its contents are dropped. open_listener
// converts the text again without checking the result, so an address must pass here before it
// reaches binds.
bool is_address(const std::string& text) {
    unsigned char bytes[sizeof(in6_addr)];
    return inet_pton(AF_INET, text.c_str(), bytes) == 1 || inet_pton(AF_INET6, text.c_str(), bytes) == 1;
}

// A path as a request line carries it: a slash, then visible bytes up to
// where a query would begin.
bool is_path(std::string_view text) {
    if (text.empty() || text.front() != '/') return false;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        // handle compares only the part of the target before the first '?', so a path that held
        // one could not match a request.
        if (u <= 0x20 || u >= 0x7f || c == '?' || c == '#') return false;
    }
    return true;
}

std::optional<Options> parse_args(int argc, char** argv) {
    Options o;
    // These flags record what was given, and the checks on combinations wait until the loop has
    // ended. That way the order of options on the command line does not matter.
    bool have_port = false, have_user = false, have_password = false;
    bool check_options = false, dns_options = false;  // given: --answer, --address, --trickle-ms; --key, --zone
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "--help") {
            std::cout << kUsage;
            std::exit(0);
        }
        // Takes no value, so it must come before the test for a missing one; otherwise --check as
        // the last argument would be refused.
        if (flag == "--check") {
            o.check = true;
            continue;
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
            if (!is_address(value)) return usage_error("bad address: " + value);
            if (o.binds.size() == kMaxBinds) return usage_error("at most " + std::to_string(kMaxBinds) + " --bind");
            o.binds.push_back(value);
        } else if (flag == "--count") {
            if (!parse_number(value, ULONG_MAX, o.count)) return usage_error("bad count: " + value);
        } else if (flag == "--path") {
            if (!is_path(value)) return usage_error("bad path: " + value);
            o.path = value;
        } else if (flag == "--dns") {
            if (!parse_number(value, 65535, o.dns.port) || o.dns.port == 0) return usage_error("bad DNS port: " + value);
        } else if (flag == "--key") {
            o.dns.key_file = value;
            dns_options = true;
        } else if (flag == "--zone") {
            const auto zone = service::dns_name(value);
            if (!zone) return usage_error("bad zone: " + value);
            o.dns.zone = *zone;
            dns_options = true;
        } else if (flag == "--answer") {
            const auto answer = parse_answer(value);
            if (!answer) return usage_error("bad answer: " + value);
            o.answer = *answer;
            check_options = true;
        } else if (flag == "--address") {
            if (!is_address(value)) return usage_error("bad address: " + value);
            o.check_address = value;
            check_options = true;
        } else if (flag == "--trickle-ms") {
            if (!parse_number(value, 60000, o.trickle_ms)) return usage_error("bad interval: " + value);
            check_options = true;
        } else {
            return usage_error("unknown option: " + flag);
        }
    }
    if (o.binds.empty()) o.binds.push_back("127.0.0.1");
    if (!have_port) return usage_error(o.check ? "--port is required" : "--port, --user and --password are required");
    if (check_options && !o.check) return usage_error("--answer, --address and --trickle-ms need --check");
    // Check mode leaves here, before credentials are required, because handle answers a check
    // without looking at them.
    if (o.check) {
        if (o.dns.port != 0 || dns_options) return usage_error("--check answers checks, not updates: no --dns");
        return o;
    }
    if (!have_user || !have_password) return usage_error("--port, --user and --password are required");
    // Basic credentials split at the first colon, so a user name cannot hold one.
    if (o.user.find(':') != std::string::npos) return usage_error("the user name must not contain ':'");
    if (dns_options && o.dns.port == 0) return usage_error("--key and --zone need --dns");
    if (o.dns.port != 0 && o.dns.key_file.empty()) return usage_error("--dns needs --key FILE");
    // Tested at start, so that a mistyped file name is reported here and not at the first update.
    if (o.dns.port != 0 && access(o.dns.key_file.c_str(), R_OK) != 0)
        return usage_error("cannot read the key file " + o.dns.key_file);
    return o;
}

// ---- decoding helpers ----

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // tolower is undefined for a negative char, so bytes from 0x80 up must be cast first.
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

// The six bits a character stands for, or -1. '=' also gives -1; base64_decode deals with padding
// before it relies on this.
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
    // Empty input passes and decodes to an empty string. authorized cannot match that, since the
    // text it expects contains at least a colon.
    if (in.size() % 4 != 0) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < in.size(); i += 4) {
        const bool last = i + 4 == in.size();
        unsigned long bits = 0;
        int pad = 0;
        // Collects four characters into 24 bits. "TWE=" has the values 19, 22 and 4 and one pad,
        // which gives 0x4d6100; with pad at 1 the bytes 0x4d and 0x61 are written, "Ma".
        for (std::size_t j = 0; j < 4; ++j) {
            const char c = in[i + j];
            if (c == '=' && last && j >= 2) {
                ++pad;
                bits <<= 6;
                continue;
            }
            const int v = base64_value(c);
            // The pad test refuses data after padding: in "TW=E" the E is a valid character, but
            // pad is already 1.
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
            // Both digits must be present, so "%4" at the end fails. "%41" gives 4 * 16 + 1 = 65,
            // the letter A.
            if (i + 2 >= in.size()) return std::nullopt;
            const int hi = hex_value(in[i + 1]), lo = hex_value(in[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            c = static_cast<char>(hi * 16 + lo);
            i += 2;
        }
        const auto u = static_cast<unsigned char>(c);
        // Tested after decoding, so "%0a" is refused just like a raw control byte; a line break in
        // a host name would otherwise add a line to the reply. Bytes from 0x80 up pass.
        if (u < 0x20 || u == 0x7f) return std::nullopt;
        out += c;
    }
    return out;
}

using Params = std::vector<std::pair<std::string, std::string>>;

// Splits at '&' and '=' before decoding, so an encoded "%26" stays inside its value. Pairs keep
// their order and duplicates, and one field that cannot be decoded fails the whole query.
std::optional<Params> parse_query(std::string_view query) {
    Params params;
    while (!query.empty()) {
        const auto amp = query.find('&');
        const auto field = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        // Skips the empty piece in "a=1&&b=2" or after a trailing '&'.
        if (field.empty()) continue;
        // The first '=' splits the field: "a=b=c" is the name a with the value "b=c". Without one
        // the whole field is the name and the value is empty.
        const auto eq = field.find('=');
        auto name = percent_decode(field.substr(0, eq));
        auto value = percent_decode(eq == std::string_view::npos ? std::string_view{} : field.substr(eq + 1));
        if (!name || !value) return std::nullopt;
        params.emplace_back(std::move(*name), std::move(*value));
    }
    return params;
}

// The first match wins when a name is repeated. A missing parameter and an empty one look the
// same, and handle treats them alike for both hostname and myip.
std::string param(const Params& params, std::string_view name) {
    for (const auto& [key, value] : params) {
        if (key == name) return value;
    }
    return {};
}

// ---- requests ----

struct Request {
    // The dashes are what the log line shows when the request line could not be parsed.
    std::string method = "-";
    std::string target = "-";
    std::optional<std::string> authorization;
    bool malformed = false;
};

// The pieces are views into head, which must outlive them. Lines may end in CRLF or a bare LF, and
// the last needs no ending, because read_head cuts the head just before the one that closes it.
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

// An empty string fails, so a true result also promises at least one character. parse_request_line
// relies on that before it calls target.front().
bool all_chars(std::string_view s, bool (*ok)(unsigned char)) {
    for (char c : s) {
        if (!ok(static_cast<unsigned char>(c))) return false;
    }
    return !s.empty();
}

bool is_upper(unsigned char c) { return c >= 'A' && c <= 'Z'; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_visible(unsigned char c) { return c > 0x20 && c < 0x7f; }
// strchr also finds the terminating zero of its string, so is_visible has to rule out a zero byte
// first.
bool is_token(unsigned char c) { return is_visible(c) && !std::strchr("\"(),/:;<=>?@[\\]{}", c); }

// Writes to r only on success, so a refused line leaves the dashes in place. A further space ends
// up in the version and fails its length test: "GET /a b HTTP/1.0" yields "b HTTP/1.0", ten bytes
// instead of eight.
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
    // A blank is not a token character, so "Name : value" is refused, and so is a continuation
    // line that begins with a blank.
    if (colon == std::string_view::npos || !all_chars(line.substr(0, colon), is_token)) return false;
    // Other headers are checked for form and then dropped; no later step uses them.
    if (!iequals(line.substr(0, colon), "Authorization")) return true;
    if (r.authorization) return false;  // two sets of credentials: refuse to pick one
    r.authorization = std::string(trim(line.substr(colon + 1)));
    return true;
}

Request parse_request(std::string_view head) {
    Request r;
    const auto lines = split_lines(head);
    r.malformed = lines.empty() || !parse_request_line(lines[0], r);
    // Stops at the first bad header. The request line is stored by then, so the log still names
    // the method and target of a request answered with 400.
    for (std::size_t i = 1; i < lines.size() && !r.malformed; ++i) r.malformed = !parse_header(lines[i], r);
    return r;
}

// ---- responses ----

struct Response {
    int code;
    std::string body;
    std::vector<std::string> headers;
    bool hang_up = false;  // close the connection and send nothing
};

// A status code added elsewhere needs a case here, or its status line will read "Error".
const char* reason(int code) {
    switch (code) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 500: return "Internal Server Error";
    default: return "Error";
    }
}

Response error_response(int code, std::vector<std::string> headers = {}) {
    return {code, std::to_string(code) + " " + reason(code) + "\n", std::move(headers)};
}

// The scheme name is compared without regard to case, the credentials exactly. They are compared
// as one "user:password" string, so the decoded text needs no splitting.
bool authorized(const std::optional<std::string>& header, const Options& o) {
    if (!header) return false;
    const std::string_view value = *header;
    const auto sp = value.find(' ');
    if (sp == std::string_view::npos || !iequals(value.substr(0, sp), "Basic")) return false;
    const auto credentials = base64_decode(trim(value.substr(sp + 1)));
    return credentials && *credentials == o.user + ":" + o.password;
}

// Gives at least one part and keeps empty ones: "a,,b" has three and an empty text has one. The
// parts are views into text, so the caller's string must stay alive.
std::vector<std::string_view> split_commas(std::string_view text) {
    std::vector<std::string_view> parts;
    for (;;) {
        const auto comma = text.find(',');
        parts.push_back(text.substr(0, comma));
        if (comma == std::string_view::npos) return parts;
        text.remove_prefix(comma + 1);
    }
}

// An update against the DNS server: one answer line per host name, in the
// order the request gave them.
Response update_records(const std::string& hostname, const std::string& myip, const std::string& peer,
                        const Options& o) {
    // Without myip the address the connection came from is used.
    const auto to = service::parse_addresses(myip.empty() ? peer : myip);
    if (!to) return error_response(400);
    const auto hosts = split_commas(hostname);
    // Checked before the first update, so a request with 21 names changes no record at all. Empty
    // names between commas count too.
    if (hosts.size() > kMaxHosts) return {200, "numhost\n", {}};
    std::string body;
    // One budget for the whole request, passed on to each host in turn, not a fresh one for each
    // name.
    service::DnsBudget budget{Clock::now() + service::kRequestBudget};
    for (const auto host : hosts) body += service::update_host(o.dns, host, *to, budget) + "\n";
    return {200, body, {}};
}

// Another address of the same family, for a check that names two.
std::string second_address(const std::string& address) {
    const bool v6 = address.find(':') != std::string::npos;
    // The answer must differ from the address given, so a second choice is kept for a check that
    // already names the first.
    if (v6) return address == "2001:db8::2" ? "2001:db8::3" : "2001:db8::2";
    return address == "198.51.100.2" ? "198.51.100.3" : "198.51.100.2";
}

Response check_answer(const std::string& peer, const Options& o) {
    const std::string address = o.check_address.empty() ? peer : o.check_address;
    const std::string prefix = "Current IP Address: ";
    switch (o.answer) {
    case Answer::None: return {200, prefix + "unknown\n", {}};
    case Answer::Two: return {200, prefix + address + ", " + second_address(address) + "\n", {}};
    case Answer::Private:
        return {200, prefix + (address.find(':') != std::string::npos ? "fd00::2" : "192.168.1.2") + "\n", {}};
    case Answer::Status500: return error_response(500);
    case Answer::Huge: {
        // Filler with no digit in it, then the address: only a reader that
        // takes in the whole body finds one.
        std::string body;
        const std::string filler(63, '.');
        while (body.size() < kHugeBody) body += filler + "\n";
        return {200, body + prefix + address + "\n", {}};
    }
    // The code 0 is not sent: serve looks at hang_up before it renders anything.
    case Answer::Close: return {0, {}, {}, true};
    // A trickled answer has the same body as a plain one. The difference lies in serve, which
    // sends it through send_trickled.
    case Answer::Address:
    case Answer::Trickle: break;
    }
    return {200, prefix + address + "\n", {}};
}

// The order of the tests decides which error a client sees: bad form, then path, method,
// credentials and parameters. A check skips the path and credentials and is answered on any path.
Response handle(const Request& r, const std::string& peer, const Options& o) {
    if (r.malformed) return error_response(400);
    if (o.check) return r.method == "GET" ? check_answer(peer, o) : error_response(405, {"Allow: GET"});
    const auto question = r.target.find('?');
    const std::string_view target = r.target;
    // For "/dyn/dyndns.php?hostname=a" question is 15, and the first 15 bytes are compared.
    // Without a '?' it is npos, and substr takes the whole target.
    if (target.substr(0, question) != o.path) return error_response(404);
    if (r.method != "GET") return error_response(405, {"Allow: GET"});
    const bool dns = o.dns.port != 0;
    if (!authorized(r.authorization, o)) {
        // Behind a DNS server a client that sent credentials is told as the
        // protocol tells it; one that sent none is asked for them.
        if (dns && r.authorization) return {200, "badauth\n", {}};
        return error_response(401, {"WWW-Authenticate: Basic realm=\"zemoral\""});
    }
    const auto params = parse_query(question == std::string_view::npos ? "" : target.substr(question + 1));
    if (!params) return error_response(400);
    const auto hostname = param(*params, "hostname");
    if (hostname.empty()) return error_response(400);
    const auto myip = param(*params, "myip");
    if (dns) return update_records(hostname, myip, peer, o);
    return {200, "good " + hostname + " " + (myip.empty() ? peer : myip) + "\n", {}};
}

std::string chunk(std::string_view data) {
    // A chunk of size zero marks the end of a chunked body, so empty data must produce nothing.
    // This happens for a body of one byte, whose first half is empty.
    if (data.empty()) return {};
    // Room for the longest case: 16 hex digits of a 64-bit size, CR, LF and the final zero make 19
    // bytes.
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
        // Rounded down, so a body of 5 bytes goes out as chunks of 2 and 3.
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
    // npos is the largest value of its type, so the minimum picks whichever ending was found, or
    // the earlier of the two. The offset is that of the ending itself, which leaves it out of the
    // head.
    const auto end = std::min(crlf, lf);
    if (end == std::string::npos) return std::nullopt;
    return end;
}

// ---- the transport: the bare socket, or TLS over it ----

#ifdef ZEMORAL_SERVICE_TLS
SSL_CTX* g_tls = nullptr;

// Runs once before any connection thread exists; afterwards g_tls is only read. Without --tls it
// stays null, and accept_tls takes that to mean plain connections.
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
    // Stored before the handshake, so that close_connection frees the session after a failed one
    // as well.
    c.tls = ssl;
    // OpenSSL keeps a queue of errors for each thread. Clearing it makes sure that an error found
    // below belongs to this handshake.
    ERR_clear_error();
    if (SSL_accept(ssl) == 1) return true;
    const unsigned long err = ERR_peek_last_error();
    const char* why = err != 0 ? ERR_reason_error_string(err) : nullptr;
    service::say(std::cerr, std::string("zemoral-service: TLS handshake failed: ") +
                                (why != nullptr ? why : "the client closed the connection"));
    return false;
}

// Gives SSL_read the results of recv: a positive count, 0 when the client closed the session
// properly, and -1 for everything else.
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

// Bytes that OpenSSL has already taken off the socket are invisible to poll. If a 10000-byte
// record is read 4096 at a time, 5904 remain here, and read_head would wait in vain for the socket
// to become readable.
bool conn_pending(Conn& c) { return c.tls != nullptr && SSL_pending(static_cast<SSL*>(c.tls)) > 0; }

void end_tls(Conn& c, bool notify) {
    if (c.tls == nullptr) return;
    // Sends the closing alert without waiting for the client's. It must be skipped after a failed
    // handshake, when SSL_shutdown may not be called.
    if (notify) SSL_shutdown(static_cast<SSL*>(c.tls));
    // Frees the session but leaves the descriptor open, since SSL_set_fd does not hand over its
    // ownership; close_connection still needs it.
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
        // The whole buffer is searched again after each read, so an ending split between two reads
        // is found.
        if (const auto end = head_end(head)) {
            // Whatever followed the empty line is dropped with it; no request handled here uses a
            // body.
            head.resize(*end);
            // The last read can carry the ending past the limit: with 16000 bytes held and the
            // ending found at 17000, the head is complete but over 16384.
            return *end <= kMaxHead ? HeadStatus::Complete : HeadStatus::TooLarge;
        }
        if (head.size() > kMaxHead) return HeadStatus::TooLarge;
        const Wait w = conn_pending(c) ? Wait::Ready : wait_readable(fd, deadline);
        if (w == Wait::Stop) return HeadStatus::Stopped;
        // A client that sent nothing is kept apart from one that stopped half-way: serve closes on
        // the first in silence and answers the second with 408.
        if (w == Wait::Timeout) return head.empty() ? HeadStatus::Empty : HeadStatus::TimedOut;
        const ssize_t n = conn_read(c, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return head.empty() ? HeadStatus::Empty : HeadStatus::Truncated;
        head.append(buf, static_cast<std::size_t>(n));
    }
}

bool send_all(Conn& c, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = conn_write(c, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        // A send that ran into the socket's time-out ends up here too.
        if (n <= 0) return false;  // the client is gone; nothing more to do
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// The head at once, then the body one byte every interval, until it is sent,
// the client is gone or a stop was requested.
void send_trickled(Conn& c, std::string_view reply, std::chrono::milliseconds interval) {
    const auto head = reply.find("\r\n\r\n");
    // The four bytes of the separator belong to the head, so the slow part starts with the first
    // byte after it. With chunked framing that is a chunk size.
    const std::size_t head_size = head == std::string_view::npos ? reply.size() : head + 4;
    if (!send_all(c, reply.substr(0, head_size))) return;
    std::size_t none = 0;
    for (std::size_t i = head_size; i < reply.size(); ++i) {
        if (wait_any({}, Clock::now() + interval, none) == Wait::Stop || !send_all(c, reply.substr(i, 1))) return;
    }
}

// Closing with unread input would reset the connection and could discard the
// reply at the client, so read what it still sends, briefly, before closing.
void close_connection(Conn& c, bool notify) {
    // Must come before the shutdown below, because the closing alert of TLS still has to be
    // written to the socket.
    end_tls(c, notify);
    const int fd = c.fd;
    // Ends the sending side at once, so a client that reads until the end of the connection has
    // its full reply while the loop below drains.
    shutdown(fd, SHUT_WR);
    const auto deadline = Clock::now() + kDrainTimeout;
    char buf[4096];
    // Reads the bare socket even after TLS, since the bytes are thrown away. The single deadline
    // bounds the whole loop however much arrives, and a stop ends it early.
    while (wait_readable(fd, deadline) == Wait::Ready && recv(fd, buf, sizeof buf, 0) > 0) {
    }
    close(fd);
}

// Returns whether a request was answered (and so counts towards --count).
bool serve(Conn& c, const std::string& peer, const Options& o) {
    std::string head;
    const HeadStatus status = read_head(c, head);
    // A connection without a single byte gets no reply and no log line, and it does not count.
    if (status == HeadStatus::Empty || status == HeadStatus::Stopped) return false;
    // An incomplete head is parsed as well, so that the log can name its method and target if they
    // arrived.
    const Request request = parse_request(head);
    const Response response = status == HeadStatus::Complete   ? handle(request, peer, o)
                              : status == HeadStatus::TimedOut ? error_response(408)
                                                               : error_response(400);
    if (response.hang_up) {
        service::say(std::cout, request.method + ' ' + request.target + " -> close");
        return true;
    }
    const std::string reply = render(response, o.framing);
    if (o.check && o.answer == Answer::Trickle)
        send_trickled(c, reply, std::chrono::milliseconds(o.trickle_ms));
    else
        send_all(c, reply);
    service::say(std::cout, request.method + ' ' + request.target + " -> " + std::to_string(response.code));
    // Counts even if the client left before the whole reply was sent.
    return true;
}

// Listens on address at port (0: a free one); the port it got in port.
int open_listener(const std::string& address, unsigned long& port) {
    sockaddr_storage storage{};
    socklen_t size = 0;
    const bool v6 = address.find(':') != std::string::npos;
    if (v6) {
        auto& a = reinterpret_cast<sockaddr_in6&>(storage);
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET6, address.c_str(), &a.sin6_addr);
        size = sizeof a;
    } else {
        auto& a = reinterpret_cast<sockaddr_in&>(storage);
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, address.c_str(), &a.sin_addr);
        size = sizeof a;
    }
    const int fd = socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // SO_REUSEADDR lets a restarted service bind while connections of the previous run are still
    // in TIME_WAIT.
    const int one = 1;
    // An IPv6 wildcard must leave IPv4 to a --bind of its own.
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        (v6 && setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) ||
        bind(fd, reinterpret_cast<sockaddr*>(&storage), size) != 0 || listen(fd, 16) != 0) {
        // Reported before close, which could overwrite errno.
        std::perror(("zemoral-service: listen on " + address).c_str());
        if (fd >= 0) close(fd);
        return -1;
    }
    socklen_t len = sizeof storage;
    // With port 0 the kernel chose the port, and this is how it becomes known.
    getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &len);
    port = ntohs(v6 ? reinterpret_cast<sockaddr_in6&>(storage).sin6_port
                    : reinterpret_cast<sockaddr_in&>(storage).sin_port);
    return fd;
}

// One socket for each --bind, all on the same port: the first one's when
// --port is 0. where gets "127.0.0.1:P, [::1]:P".
std::vector<int> open_listeners(const Options& o, std::string& where) {
    std::vector<int> fds;
    unsigned long port = o.port;
    for (const std::string& address : o.binds) {
        // port is passed by reference: after the first listener it holds the real number, so with
        // --port 0 the others bind that same port.
        const int fd = open_listener(address, port);
        if (fd < 0) {
            // All addresses or none: the sockets opened so far are closed, and the empty result
            // tells run to give up.
            for (const int open : fds) close(open);
            return {};
        }
        fds.push_back(fd);
        const bool v6 = address.find(':') != std::string::npos;
        where += (where.empty() ? "" : ", ") + (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
    }
    return fds;
}

std::string address_text(const sockaddr_storage& addr) {
    // The dash remains if the address cannot be converted.
    char text[INET6_ADDRSTRLEN] = "-";
    if (addr.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(addr).sin6_addr, text, sizeof text);
    else
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(addr).sin_addr, text, sizeof text);
    return text;
}

int accept_client(int listener, std::string& peer) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    const int fd = accept4(listener, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
    if (fd < 0) {
        // These three mean that a signal came or the client left between the poll and the accept.
        // They are no reason to complain or pause; run goes round again.
        if (errno != EINTR && errno != ECONNABORTED && errno != EAGAIN) {
            std::perror("zemoral-service: accept");
            std::this_thread::sleep_for(std::chrono::milliseconds(100));  // no busy loop on e.g. EMFILE
        }
        return -1;
    }
    // A client that stops reading must not wedge us either.
    const timeval send_timeout{static_cast<time_t>(kReadTimeout.count()), 0};
    // Bounds one blocking send, not the whole reply, so a client that keeps reading slowly is not
    // cut off.
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);
    // The same bound for a TLS handshake or record that stops half-way.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &send_timeout, sizeof send_timeout);
    peer = address_text(addr);
    return fd;
}

// ---- the connections' threads ----

// One connection's thread; done once it has closed the connection.
struct Worker {
    std::thread thread;
    bool done = false;  // under g_workers_lock
};

std::mutex g_workers_lock;
// Notified when a thread ends, which may free a place for the accept loop.
std::condition_variable g_workers_changed;
// A list, because each thread keeps a pointer to its own element. Adding or removing others does
// not move it, and neither do splice and swap.
std::list<Worker> g_workers;  // under g_workers_lock
unsigned long g_served = 0;   // requests answered, under g_workers_lock
// A pipe and not a flag, so that wait_any can watch it next to the listeners.
int g_count_reached[2] = {-1, -1};  // written once --count requests are answered: no more accepts

// c and peer are copies of this thread's own. self and o are shared and stay valid because run
// joins every thread before it returns.
void serve_connection(Worker* self, Conn c, std::string peer, const Options* o) {
    const bool secured = accept_tls(c);
    const bool answered = secured && serve(c, peer, *o);
    // Closed before the thread reports itself done, so a freed place also means a freed
    // descriptor.
    close_connection(c, secured);
    std::lock_guard<std::mutex> hold(g_workers_lock);
    // Tests for equality, so the byte is written once: with --count 3 the third answer writes it,
    // and a fourth that was already under way does not.
    if (answered && ++g_served == o->count) {
        const char byte = 1;
        const ssize_t ignored = write(g_count_reached[1], &byte, 1);
        (void)ignored;
    }
    self->done = true;
    g_workers_changed.notify_all();
}

// Joins the threads that have ended; with wait_for_room, first waits (in
// short steps, so that a stop is seen) until fewer than kMaxClients run.
void reap_workers(bool wait_for_room) {
    // Joined after the lock is released, so that other threads can report their end in the
    // meantime.
    std::list<Worker> ended;
    {
        std::unique_lock<std::mutex> hold(g_workers_lock);
        for (;;) {
            for (auto it = g_workers.begin(); it != g_workers.end();) {
                // Taken before the splice, which moves the node to the other list; stepping on
                // from it afterwards would walk through ended.
                const auto next = std::next(it);
                if (it->done) ended.splice(ended.end(), g_workers, it);
                it = next;
            }
            if (!wait_for_room || g_workers.size() < kMaxClients) break;
            // The signal handler cannot notify a condition variable, hence the short steps. An
            // early wake-up does no harm, as the loop counts again.
            g_workers_changed.wait_for(hold, std::chrono::milliseconds(100));
            // Leaves even though there may be no room. run accepts nothing more then, because
            // wait_any reports the stop ahead of any ready listener.
            if (stop_requested()) break;
        }
    }
    for (Worker& w : ended) w.thread.join();
}

// The list is taken under the lock but joined without it: a thread needs the lock to finish, so
// joining while holding it would deadlock.
void join_workers() {
    std::list<Worker> all;
    {
        std::lock_guard<std::mutex> hold(g_workers_lock);
        all.swap(g_workers);
    }
    for (Worker& w : all) w.thread.join();
}

int run(const Options& o) {
    std::string where;
    const std::vector<int> listeners = open_listeners(o, where);
    if (listeners.empty()) return 1;
    if (pipe2(g_count_reached, O_CLOEXEC) != 0) {
        std::perror("zemoral-service: pipe");
        return 1;
    }
    std::vector<int> waited = listeners;
    // Goes last, so the index listeners.size() means that the count was reached and any smaller
    // one names a listener.
    waited.push_back(g_count_reached[0]);
    // Flushed at once, so that a program that started the service can wait for this line and read
    // the chosen port from it.
    std::cout << "listening on " << where << std::endl;
    for (;;) {
        // Comes before the wait, so that no connection is accepted until there is a place for it.
        reap_workers(true);
        std::size_t ready = 0;
        if (wait_any(waited, std::nullopt, ready) == Wait::Stop || ready == listeners.size()) break;
        std::string peer;
        Conn c;
        c.fd = accept_client(listeners[ready], peer);
        if (c.fd < 0) continue;
        // Held until w.thread is set: a very short connection could otherwise mark its Worker done
        // while this line is still filling it in.
        std::lock_guard<std::mutex> hold(g_workers_lock);
        Worker& w = g_workers.emplace_back();
        w.thread = std::thread(serve_connection, &w, c, std::move(peer), &o);
    }
    // Closed before the join, so that new clients are turned away while the running connections
    // finish. After a stop those end their waits early; after a reached count they run to their
    // normal end.
    for (const int fd : listeners) close(fd);
    join_workers();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const auto options = parse_args(argc, argv);
    if (!options) return 2;
    // Must precede run, because every wait polls the pipe created here. Exit status 2 means a bad
    // command line, 1 a failure to start.
    if (!install_signals()) {
        std::perror("zemoral-service: signals");
        return 1;
    }
    if (!start_tls(*options)) return 1;
    return run(*options);
}
