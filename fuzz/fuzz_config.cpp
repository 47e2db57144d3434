// ZEMORAL.INI contents of any bytes through read_config, and single lines
// through parse_config_line with key and value buffers of any size; both are
// checked against a model of the line grammar written from its rules, not
// from the parser's states.
//
// Input: byte 0 gives the key buffer size (1..80), byte 1 the value buffer
// size (1..160); the rest is the line and, whole, the file.
#include "fuzz_common.h"

#include "state/state.h"
#include "config/config.h"
#include "diag/diag.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool graph(unsigned char c)
{
    return c >= 0x21 && c <= 0x7E;
}

// The words of text (runs of graph characters) joined by one blank.
std::string join_words(const std::string& text, bool upper)
{
    std::string out;
    bool in_word = false;
    for (unsigned char c : text) {
        if (graph(c)) {
            if (!in_word && !out.empty())
                out += ' ';
            out += static_cast<char>(upper && c >= 'a' && c <= 'z' ? c - 32 : c);
            in_word = true;
        } else {
            in_word = false;
        }
    }
    return out;
}

// A number as the settings read one, by the C library's reader: blanks, a
// sign, decimal digits up to the first other character, saturating at the
// 32-bit limits.
std::int32_t model_number(const std::string& text)
{
    std::string s = text.substr(0, text.find('\0'));
    long long v = std::strtoll(s.c_str(), nullptr, 10);
    if (v > INT32_MAX)
        return INT32_MAX;
    if (v < INT32_MIN)
        return INT32_MIN;
    return static_cast<std::int32_t>(v);
}

struct parsed {
    std::string key, value;
};

// The line up to its NUL and its first semicolon; the key is the words before
// the first colon, the value those after it; each then cut to its room.
parsed model_parse(const char* line, int key_size, int value_size)
{
    std::string text(line);
    text = text.substr(0, text.find(';'));
    parsed p;
    std::size_t colon = text.find(':');
    p.key = join_words(text.substr(0, colon), true);
    if (colon != std::string::npos)
        p.value = join_words(text.substr(colon + 1), false);
    p.key.resize(std::min<std::size_t>(p.key.size(), static_cast<std::size_t>(key_size - 1)));
    p.value.resize(std::min<std::size_t>(p.value.size(), static_cast<std::size_t>(value_size - 1)));
    return p;
}

constexpr int TEXT_KEYS = 11;

// A line whose key is none of the keys: its key and its line in the file.
struct unknown_line {
    std::string key;
    int line;
};

struct settings {
    std::string text[TEXT_KEYS] = {"", "", "", "", "1.1.1.1", "", "NO", "OFF", "", "", ""};
    std::int32_t period = 6;
    std::int32_t verbose = 0;
    std::int32_t check = 5;
    std::int32_t refresh = 25;
    std::vector<unknown_line> unknown;
};

const char* const text_keys[TEXT_KEYS] = {"USERID", "PASSWORD", "HOSTNAME", "TLD",     "MYIP",   "MX",
                                          "BACKMX", "WILDCARD", "DETECT4",  "DETECT6", "SERVICE"};
const std::size_t text_room[TEXT_KEYS] = {255, 255, 255, 255, 255, 255, 7, 7, 255, 255, 255};

// A URL as the log shows it: what stands between the first colon of its user
// info and the last @ of its authority as eight asterisks.
std::string masked(const std::string& url)
{
    std::size_t scheme = url.find("://");
    if (scheme == std::string::npos)
        return url;
    std::size_t start = scheme + 3;
    std::size_t end = url.find('/', start);
    std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::size_t at = authority.rfind('@');
    if (at == std::string::npos)
        return url;
    std::size_t colon = authority.find(':');
    if (colon == std::string::npos || colon > at)
        return url;
    return url.substr(0, start + colon + 1) + "********" + url.substr(start + at);
}

// The file read as fgets reads it with a 256-byte buffer: pieces of at most
// 255 bytes, each ending after a line feed at the latest.
settings model_read(const std::string& file)
{
    settings s;
    std::size_t pos = 0;
    int line = 0;
    bool begins = true;  // the piece begins a line of the file
    while (pos < file.size()) {
        std::size_t end = pos;
        while (end < file.size() && end - pos < 255 && file[end] != '\n')
            end++;
        if (end < file.size() && end - pos < 255)  // the line feed is part of the piece
            end++;
        std::string piece = file.substr(pos, end - pos);
        pos = end;
        if (begins)
            line++;
        // As far as the C string goes: a NUL ends what is seen of the piece.
        std::string seen(piece.c_str());
        begins = !seen.empty() && seen.back() == '\n';
        parsed p = model_parse(piece.c_str(), CONFIG_KEY_SIZE, CONFIG_VALUE_SIZE);
        if (p.value.empty())
            continue;
        bool known = false;
        for (int k = 0; k < TEXT_KEYS && !known; k++) {
            if (p.key == text_keys[k]) {
                s.text[k] = p.value.substr(0, text_room[k]);
                known = true;
            }
        }
        if (!known && p.key == "PERIOD")
            s.period = model_number(p.value);
        else if (!known && p.key == "VERBOSE")
            s.verbose = model_number(p.value);
        else if (!known && p.key == "CHECK")
            s.check = model_number(p.value);
        else if (!known && p.key == "REFRESH")
            s.refresh = model_number(p.value);
        else if (!known)
            s.unknown.push_back({p.key, line});
    }
    return s;
}

// The message for the first of the detection keys whose value cannot be
// used, or "". Whether a URL is one is parse_url's to say (fuzz_detect
// checks that grammar); the rest is the rule.
std::string model_bad_key(const settings& s)
{
    for (int k = 8; k < 10; k++) {
        const std::string& v = s.text[k];
        std::string lower;
        for (char c : v)
            lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        if (v.empty() || lower == "interface")
            continue;
        url_parts url;
        const char* why = "";
        if (!parse_url(v.c_str(), &url, &why) || (url.tls && !tls_setting))
            return std::string("*** ERROR - Bad \"detect") + (k == 8 ? "4" : "6") + "\" in \"ZEMORAL.INI\" file: " +
                   (*why != '\0' ? why : "https:// needs the TLS build") + ".";
    }
    if (s.check < 1)
        return "*** ERROR - Bad \"check\" in \"ZEMORAL.INI\" file: it must be a number of at least 1.";
    if (s.refresh < 1)
        return "*** ERROR - Bad \"refresh\" in \"ZEMORAL.INI\" file: it must be a number of at least 1.";
    // Whether SERVICE can stand is service_fault's to say; the line is the rule.
    if (!s.text[10].empty())
        if (const char* why = service_fault(s.text[10].c_str()))
            return "*** ERROR - Bad \"service\" in \"ZEMORAL.INI\" file: \"" + masked(s.text[10]) + "\": " + why + ".";
    return "";
}

// The field holds exactly text and NUL bytes after it.
bool field_is(const char* field, std::size_t size, const std::string& text)
{
    if (text.size() >= size || std::memcmp(field, text.data(), text.size()) != 0)
        return false;
    for (std::size_t i = text.size(); i < size; i++)
        if (field[i] != '\0')
            return false;
    return true;
}

void check_parse_line(const std::uint8_t* data, std::size_t size)
{
    int key_size = 1 + data[0] % 80;
    int value_size = 1 + data[1] % 160;
    std::string line(reinterpret_cast<const char*>(data + 2), size - 2);

    // Buffers of exactly the sizes given, so that a store past them is seen.
    std::vector<char> key(static_cast<std::size_t>(key_size), 'K');
    std::vector<char> value(static_cast<std::size_t>(value_size), 'V');
    fuzz::check(parse_config_line(line.c_str(), key.data(), key_size, value.data(), value_size) == 1,
                "parse_config_line did not return 1 for a line");
    parsed expect = model_parse(line.c_str(), key_size, value_size);
    fuzz::check(field_is(key.data(), key.size(), expect.key), "key differs from the grammar's",
                "expected key: [" + expect.key + "] got: [" + std::string(key.data(), strnlen(key.data(), key.size())) +
                    "]");
    fuzz::check(field_is(value.data(), value.size(), expect.value), "value differs from the grammar's",
                "expected value: [" + expect.value + "] got: [" +
                    std::string(value.data(), strnlen(value.data(), value.size())) + "]");

    // A size below 1 touches nothing.
    char k1 = 'K', v1 = 'V';
    fuzz::check(parse_config_line(line.c_str(), &k1, data[0] & 1 ? 0 : 1, &v1, data[0] & 1 ? 1 : -data[1]) == 0 &&
                    k1 == 'K' && v1 == 'V',
                "parse_config_line with a size below 1 was not refused untouched");
}

void reset_state()
{
    std::memset(agent.userid, 0, sizeof agent.userid);
    std::memset(agent.password, 0, sizeof agent.password);
}

void check_read_config(const std::uint8_t* data, std::size_t size)
{
    std::string file(reinterpret_cast<const char*>(data + 2), size - 2);
    fuzz::write_file("ZEMORAL.INI", file.data(), file.size());
    reset_state();
    fuzz::open_empty_log();
    int result = read_config();
    std::string log = fuzz::close_and_read_log();

    settings s = model_read(file);
    char* const fields[TEXT_KEYS] = {agent.userid, agent.password, agent.hostname, agent.tld,
                                     agent.myip,   agent.mx,       agent.backmx,   agent.wildcard,
                                     agent.detect4, agent.detect6, agent.service_url};
    const std::size_t sizes[TEXT_KEYS] = {sizeof agent.userid,   sizeof agent.password, sizeof agent.hostname,
                                          sizeof agent.tld,      sizeof agent.myip,     sizeof agent.mx,
                                          sizeof agent.backmx,   sizeof agent.wildcard, sizeof agent.detect4,
                                          sizeof agent.detect6,  sizeof agent.service_url};
    for (int k = 0; k < TEXT_KEYS; k++)
        fuzz::check(field_is(fields[k], sizes[k], s.text[k]), text_keys[k],
                    "field differs from the grammar's; expected [" + s.text[k] + "] got [" +
                        std::string(fields[k], strnlen(fields[k], sizes[k])) + "]");
    fuzz::check(agent.period_hours == s.period, "PERIOD differs from the grammar's");
    fuzz::check(agent.verbose.load() == s.verbose, "VERBOSE differs from the grammar's");
    fuzz::check(agent.check_minutes == s.check, "CHECK differs from the grammar's");
    fuzz::check(agent.refresh_days == s.refresh, "REFRESH differs from the grammar's");
    fuzz::check(agent.running.load() == 1 && agent.sock.load() == -1 && agent.countdown.load() == 0 &&
                    agent.rx_len == 0 && agent.rx_pos == 0 && agent.monitor_tid == -1,
                "run-time fields not at their starting values");

    std::string bad = model_bad_key(s);
    const char* missing = nullptr;
    if (!graph(static_cast<unsigned char>(s.text[0][0])))
        missing = "*** ERROR - No \"userid\" in \"ZEMORAL.INI\" file.";
    else if (!graph(static_cast<unsigned char>(s.text[1][0])))
        missing = "*** ERROR - No \"password\" in \"ZEMORAL.INI\" file.";
    else if (!graph(static_cast<unsigned char>(s.text[2][0])))
        missing = "*** ERROR - No \"hostname\" in \"ZEMORAL.INI\" file.";
    else if (!bad.empty())
        missing = bad.c_str();
    fuzz::check(result == (missing == nullptr ? 1 : 0), "read_config result differs from the validation rule");

    // The log: a warning record for each line with an unknown key (the first
    // ones, then their number) unless VERBOSE is negative, the listing at
    // VERBOSE 2 or more (password masked), then the one message of a failed
    // validation unless VERBOSE is negative.
    std::size_t at = 0;
    if (s.verbose >= 0) {
        std::vector<std::string> warnings;
        for (std::size_t i = 0; i < s.unknown.size() && i < static_cast<std::size_t>(UNKNOWN_KEYS_KEPT); i++) {
            const setting* nearest = nearest_setting(s.unknown[i].key.c_str());
            warnings.push_back("Unknown key \"" + s.unknown[i].key + "\" in \"ZEMORAL.INI\" line " +
                               std::to_string(s.unknown[i].line) + " is ignored" +
                               (nearest != nullptr ? std::string(": did you mean ") + nearest->key + "?" : "."));
        }
        if (s.unknown.size() > static_cast<std::size_t>(UNKNOWN_KEYS_KEPT))
            warnings.push_back(std::to_string(s.unknown.size() - UNKNOWN_KEYS_KEPT) +
                               " more lines of \"ZEMORAL.INI\" with an unknown key are ignored.");
        for (const std::string& w : warnings) {
            fuzz::check(fuzz::is_timestamp(log, at) && log.size() > at + 25 + w.size() && log[at + 24] == ' ' &&
                            log.compare(at + 25, w.size(), w) == 0 && log[at + 25 + w.size()] == '\n',
                        "unknown key warning missing or differs", w + "\n" + log);
            at += 26 + w.size();
        }
    }
    log = log.substr(std::min(at, log.size()));
    std::string expect;
    if (s.verbose >= 2) {
        expect += "Parsed ZEMORAL.INI Contents:\n";
        expect += "   Userid: " + s.text[0] + "\n";
        expect += "   Password: ********\n";
        expect += "   Hostname: " + s.text[2] + "\n";
        expect += "   Tld: " + s.text[3] + "\n";
        expect += "   Myip: " + s.text[4] + "\n";
        expect += "   Mx: " + s.text[5] + "\n";
        expect += "   Backmx: " + s.text[6] + "\n";
        expect += "   Wildcard: " + s.text[7] + "\n";
        expect += "   Period: " + std::to_string(s.period) + " hours\n";
        expect += "   Verbose: " + std::to_string(s.verbose) + "\n";
        if (!s.text[8].empty() || !s.text[9].empty()) {
            expect += "   Detect4: " + masked(s.text[8]) + "\n";
            expect += "   Detect6: " + masked(s.text[9]) + "\n";
            expect += "   Check: " + std::to_string(s.check) + " minutes\n";
            expect += "   Refresh: " + std::to_string(s.refresh) + " days\n";
        }
        if (!s.text[10].empty())
            expect += "   Service: " + masked(s.text[10]) + "\n";
    }
    fuzz::check(log.compare(0, expect.size(), expect) == 0, "configuration listing differs", log);
    std::string rest = log.substr(std::min(expect.size(), log.size()));
    if (missing != nullptr && s.verbose >= 0) {
        fuzz::check(rest.size() == 25 + std::strlen(missing) + 1 && fuzz::is_timestamp(rest) && rest[24] == ' ' &&
                        rest.compare(25, std::strlen(missing), missing) == 0 && rest.back() == '\n',
                    "validation message missing or not one whole record", log);
    } else {
        fuzz::check(rest.empty(), "log holds more than the listing and the validation message", log);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::enter_private_dir();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    check_parse_line(data, size);
    check_read_config(data, size);
    return 0;
}
