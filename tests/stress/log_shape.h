// The shape of ZEMORAL.LOG: every line a whole timestamped record, a line of
// the configuration listing, a dump rule or a dump row, in their order.
#pragma once

#include "support/agent_fixture.h"

#include <cstring>
#include <string>
#include <vector>

namespace log_shape {

// Tests 24 characters at fixed offsets, as in "Sun Jan  1 00:00:00 2023": a day below 10 is padded
// with a blank. Digits are checked as digits only, not for their range.
inline bool is_timestamp_at(const std::string& s, std::size_t at)
{
    static const char* const days = "SunMonTueWedThuFriSat";
    static const char* const months = "JanFebMarAprMayJunJulAugSepOctNovDec";
    // Has to come first, since everything below reads through a bare pointer up to p[23].
    if (s.size() < at + 24)
        return false;
    const char* p = s.data() + at;
    // Steps by whole names of three letters, so a match across two of them, such as "unM", does
    // not count.
    auto listed = [](const char* names, int count, const char* word) {
        for (int i = 0; i < count; i++)
            if (std::memcmp(names + 3 * i, word, 3) == 0)
                return true;
        return false;
    };
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    return listed(days, 7, p) && p[3] == ' ' && listed(months, 12, p + 4) && p[7] == ' ' &&
           (p[8] == ' ' || digit(p[8])) && digit(p[9]) && p[10] == ' ' && digit(p[11]) && digit(p[12]) &&
           p[13] == ':' && digit(p[14]) && digit(p[15]) && p[16] == ':' && digit(p[17]) && digit(p[18]) &&
           p[19] == ' ' && digit(p[20]) && digit(p[21]) && digit(p[22]) && digit(p[23]);
}

// A record: a timestamp, a blank, and no second timestamp later on the line.
inline bool is_record(const std::string& line)
{
    if (!is_timestamp_at(line, 0) || line.size() < 25 || line[24] != ' ')
        return false;
    // A second timestamp means two records ran together without a line end between them. The last
    // position tried is the one where 24 characters still fit.
    for (std::size_t at = 25; at + 24 <= line.size(); at++)
        if (is_timestamp_at(line, at))
            return false;
    return true;
}

// Compares prefixes, so values may follow; the password's entry includes its mask, so a listing
// line showing anything else there is refused.
inline bool is_listing(const std::string& line)
{
    static const char* const lines[] = {"Parsed ZEMORAL.INI Contents:", "   Userid: ", "   Password: ********",
                                        "   Hostname: ", "   Tld: ", "   Myip: ", "   Mx: ", "   Backmx: ",
                                        "   Wildcard: ", "   Period: ", "   Verbose: "};
    for (const char* l : lines)
        if (line.compare(0, std::strlen(l), l) == 0)
            return true;
    return false;
}

inline bool is_row(const std::string& line)
{
    // The length is tested first because compare() throws when its start lies past the end of the
    // string.
    if (line.size() != 76 || line.compare(6, 2, "  ") != 0 || line.compare(73, 3, "  |") != 0 || line[56] != ' ')
        return false;
    // strchr also finds the terminating NUL, so a zero byte in the line needs the extra test to be
    // refused.
    for (int i = 0; i < 6; i++)
        if (!std::strchr("0123456789ABCDEF", line[static_cast<std::size_t>(i)]) || line[static_cast<std::size_t>(i)] == 0)
            return false;
    return true;
}

// At 73 characters it can never pass for a row, which has 76.
const std::string rule(73, '-');

// What is wrong with the log's shape, or "" when nothing is.
inline std::string fault(const std::string& log)
{
    if (!log.empty() && log.back() != '\n')
        return "the log does not end with a line end: its last record is cut";
    std::vector<std::string> lines = split_lines(log);
    // The same rule opens and closes a dump, so these two flags tell which is meant: outside,
    // inside, then one line that must be empty, then outside again.
    bool in_dump = false;
    bool after_dump = false;
    for (std::size_t i = 0; i < lines.size(); i++) {
        const std::string& line = lines[i];
        std::string where = "line " + std::to_string(i + 1) + " [" + line + "]: ";
        if (after_dump) {
            after_dump = false;
            if (!line.empty())
                return where + "expected the empty line after a dump's closing rule";
            continue;
        }
        if (in_dump) {
            if (line == rule) {
                in_dump = false;
                after_dump = true;
            } else if (!is_row(line)) {
                return where + "not a 76-character dump row inside a dump";
            }
            continue;
        }
        if (line == rule)
            in_dump = true;
        else if (!is_record(line) && !is_listing(line))
            return where + "neither one whole record, a listing line nor a dump rule";
    }
    // A log that stops right after a closing rule, without the empty line, is cut short too.
    if (in_dump || after_dump)
        return "the log ends inside a dump";
    return "";
}

// The texts of the timestamped records, in order.
inline std::vector<std::string> records(const std::string& log)
{
    std::vector<std::string> out;
    // Listing lines, rules and rows fail the record test and drop out; 25 skips the timestamp and
    // its blank.
    for (const std::string& line : split_lines(log))
        if (is_record(line))
            out.push_back(line.substr(25));
    return out;
}

}  // namespace log_shape
