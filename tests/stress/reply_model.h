// What reading a reply must produce, worked out from the exchange's rules
// over the bytes the peer sent and how the connection ended: the status, the
// log (records and dumps, as log_transcript() lists them, from the first
// receive on) and whether the socket is left open. Shared by the server fault
// matrix and the reply fuzzer.
//
// Choices where the rules leave room, as the agent makes them: a number beyond
// 32 bits saturates; an empty counted body is read as empty (calloc of 0
// bytes gives a block); a size that cannot be allocated, a negative one
// included, is reported with ENOMEM (12).
//
// A status, header or chunk-size line longer than the 2047 bytes held is one
// line: the rest is read and dropped. A reply ends once more than 1 MiB of
// it is read, or a chunk size or content length would take it past that.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace reply_model {

enum ending_kind { END_CLOSE, END_RESET, END_ERROR };

struct peer {
    std::string bytes;           // everything the peer sent
    ending_kind end = END_CLOSE;
    int error_code = 0;          // END_ERROR: what the failing receive reports
    int sock = 0;                // the socket number that an error message names
    // The receive that is to deliver the byte at this index (the end: the
    // index bytes.size()) finds `running` cleared, as if a signal had come;
    // -1: never.
    long long clear_running_at = -1;
    // A body block larger than this cannot be allocated; -1: any size can.
    long long alloc_limit = -1;
    std::string host = "127.0.0.1";  // named by the message of a reply past the cap
};

constexpr long long reply_cap = 1 << 20;

struct result {
    std::int32_t status = 0;
    bool left_open = false;  // a line body left with `running` cleared
    std::vector<std::string> transcript;
    // The body's bytes as they came, a piece cut short included, without the
    // framing's size lines; the agent keeps the first kept_body_size of them.
    std::string body;
};

constexpr std::size_t kept_body_size = 4096;

inline std::string cstr(const std::string& s)
{
    return s.substr(0, s.find('\0'));
}

inline std::string trim_controls(std::string s)
{
    while (!s.empty() && static_cast<unsigned char>(s.back()) < 0x20)
        s.pop_back();
    return s;
}

// The log copy: first 255 bytes of the string, trailing controls off, then 70.
inline std::string log_copy(const std::string& line)
{
    return trim_controls(cstr(line).substr(0, 255)).substr(0, 70);
}

// Blanks, a sign, an optional 0x (hexadecimal, when a digit follows), digits.
inline std::int32_t read_number(const std::string& text, int base)
{
    std::string s = cstr(text);
    std::size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r')))
        i++;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-'))
        negative = s[i++] == '-';
    auto digit = [base](char c) {
        int d = 99;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        return d < base ? d : -1;
    };
    if (base == 16 && i + 2 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X') &&
        digit(s[i + 2]) >= 0)
        i += 2;
    long long v = 0;
    for (; i < s.size() && digit(s[i]) >= 0; i++)
        if (v <= (1LL << 40))
            v = v * base + digit(s[i]);
    if (negative)
        v = -v;
    if (v > INT32_MAX)
        return INT32_MAX;
    if (v < INT32_MIN)
        return INT32_MIN;
    return static_cast<std::int32_t>(v);
}

inline bool starts_nocase(const std::string& line, const char* prefix)
{
    std::string s = cstr(line);
    std::string p = prefix;
    if (s.size() < p.size())
        return false;
    for (std::size_t i = 0; i < p.size(); i++) {
        char a = s[i] >= 'A' && s[i] <= 'Z' ? static_cast<char>(s[i] + 32) : s[i];
        if (a != p[i])
            return false;
    }
    return true;
}

// A body read in full: each line (its line feed included, and a last piece
// without one) as its log copy.
inline void body_lines(std::vector<std::string>& out, const std::string& data)
{
    for (std::size_t at = 0; at < data.size();) {
        std::size_t lf = data.find('\n', at);
        std::size_t end = lf == std::string::npos ? data.size() : lf + 1;
        out.push_back("SBDY> " + log_copy(data.substr(at, end - at)));
        at = end;
    }
}

class reader {
public:
    explicit reader(const peer& p) : p_(p) {}

    bool running = true;
    bool closed = false;
    bool over = false;  // the reply went past the cap: the connection is closed
    std::vector<std::string> out;

    int getc()
    {
        if (over)
            return -1;
        if (pos_ == p_.clear_running_at)
            running = false;
        if (pos_ < static_cast<long long>(p_.bytes.size())) {
            if (pos_ >= reply_cap) {
                over = true;
                return -1;
            }
            return static_cast<unsigned char>(p_.bytes[static_cast<std::size_t>(pos_++)]);
        }
        if (closed)
            return -1;
        pos_++;  // past the end: the end is met once
        closed = true;
        if (p_.end == END_CLOSE)
            out.push_back("Zero bytes received in sogetc().");
        else if (p_.end == END_RESET)
            out.push_back("Connection closed by server.");
        else
            out.push_back("*** ERROR " + std::to_string(p_.error_code) + " in sogetc() reading socket " +
                          std::to_string(p_.sock) + ".");
        return -1;
    }

    // A line of at most 2047 bytes; false when not one byte of it came.
    bool gets(std::string& line)
    {
        line.clear();
        if (closed || over)
            return false;
        while (line.size() < 2047) {
            int c = getc();
            if (c == -1)
                return !line.empty();
            line += static_cast<char>(c);
            if (c == '\n')
                return true;
        }
        return true;
    }

    // A whole line: of a longer one the first 2047 bytes, the rest dropped.
    bool getline(std::string& line)
    {
        if (!gets(line))
            return false;
        if (line.size() == 2047 && line.back() != '\n') {
            int c = 0;
            while (c != '\n' && c != -1)
                c = getc();
        }
        return true;
    }

    // Whether size more bytes keep the reply within the cap; if not, the
    // reply is past it.
    bool room(std::int32_t size)
    {
        long long handed = pos_ < static_cast<long long>(p_.bytes.size()) ? pos_ : static_cast<long long>(p_.bytes.size());
        if (!over && size <= reply_cap - handed)
            return true;
        if (size < 0)
            return true;
        over = true;
        return false;
    }

private:
    const peer& p_;
    long long pos_ = 0;
};

inline result read_reply(const peer& p)
{
    reader r(p);
    result res;
    auto finish = [&](bool open) {
        if (r.over)
            r.out.push_back("*** ERROR - Reply from \"" + p.host + "\" is larger than " + std::to_string(reply_cap) +
                            " bytes.");
        res.left_open = open && !r.closed && !r.over;
        res.transcript = r.out;
        return res;
    };
    auto alloc_failure = [&](std::int32_t size) {
        r.out.push_back("*** ERROR 12 trying to allocate " + std::to_string(size) +
                        " bytes of memory in transact().");
    };

    std::string line;
    if (!r.getline(line))
        return finish(false);
    r.out.push_back("SRSP> " + log_copy(line));
    r.out.push_back("dump:" + line);
    std::string head = cstr(line);
    if (std::size_t blank = head.find(' '); blank != std::string::npos)
        res.status = read_number(head.substr(blank + 1), 10);

    bool chunked = false;
    std::int32_t length = -1;
    while (r.getline(line)) {
        r.out.push_back("SHDR> " + log_copy(line));
        r.out.push_back("dump:" + line);
        if (starts_nocase(line, "content-length: "))
            length = read_number(cstr(line).substr(16), 10);
        if (starts_nocase(line, "transfer-encoding: ")) {
            std::string coding = cstr(line).substr(19, 255);
            for (char& c : coding)
                if (c >= 'A' && c <= 'Z')
                    c = static_cast<char>(c + 32);
            if (coding.find("chunked") != std::string::npos)
                chunked = true;
        }
        if (trim_controls(cstr(line)).empty())
            break;
    }

    if (chunked) {
        while (r.running) {
            if (!r.getline(line))
                break;
            std::int32_t size = read_number(line, 16);
            r.out.push_back("Chunk Size = " + std::to_string(size) + ".");
            r.out.push_back("dump:" + line);
            if (size == 0)
                break;
            if (!r.room(size))
                return finish(false);
            if (size < 0 || (p.alloc_limit >= 0 && size > p.alloc_limit)) {
                alloc_failure(size);
                return finish(false);
            }
            std::string data;
            for (std::int32_t i = 0; i < size; i++) {
                int c = r.getc();
                if (c == -1) {
                    res.body += data;
                    return finish(false);
                }
                data += static_cast<char>(c);
            }
            res.body += data;
            body_lines(r.out, data);
            r.out.push_back("dump:" + data);
            r.gets(line);
        }
        return finish(false);
    }
    if (length != -1) {
        if (!r.room(length))
            return finish(false);
        if (length < 0 || (p.alloc_limit >= 0 && length > p.alloc_limit)) {
            alloc_failure(length);
            return finish(false);
        }
        std::string data;
        for (std::int32_t i = 0; i < length; i++) {
            int c = r.getc();
            if (c == -1) {
                res.body += data;
                return finish(false);
            }
            data += static_cast<char>(c);
        }
        res.body += data;
        body_lines(r.out, data);
        r.out.push_back("dump:" + data);
        return finish(false);
    }
    if (!r.running)
        return finish(true);
    while (r.gets(line)) {
        res.body += line;
        r.out.push_back("SBDY> " + log_copy(line));
        r.out.push_back("dump:" + line);
        if (!r.running)
            return finish(true);
    }
    return finish(false);
}

}  // namespace reply_model
