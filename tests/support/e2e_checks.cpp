// Checks that every end-to-end test shares: the log's records, the console as
// the log's mirror, a clean exit, and no secret anywhere.
#include "support/e2e_checks.h"

#include "support/agent_fixture.h"

#include "support/loopback_server.h"

#include <gtest/gtest.h>

namespace e2e {

// Whether text matches pattern, where '#' stands for a digit, '_' for a digit
// or a blank, and every other character for itself.
static bool matches(const std::string& text, const std::string& pattern)
{
    if (text.size() != pattern.size())
        return false;
    for (std::size_t i = 0; i < text.size(); i++) {
        bool digit = text[i] >= '0' && text[i] <= '9';
        if (pattern[i] == '#' ? !digit : pattern[i] == '_' ? !(digit || text[i] == ' ') : text[i] != pattern[i])
            return false;
    }
    return true;
}

// A log or console record begins with the asctime form and one blank:
// "Mon Dec 21 23:47:30 2026 ".
bool is_record(const std::string& line)
{
    static const std::string days = "SunMonTueWedThuFriSat";
    static const std::string months = "JanFebMarAprMayJunJulAugSepOctNovDec";
    if (line.size() < 25 || line[3] != ' ' || !matches(line.substr(7, 18), " _# ##:##:## #### "))
        return false;
    std::size_t day = days.find(line.substr(0, 3));
    std::size_t month = months.find(line.substr(4, 3));
    return day != std::string::npos && day % 3 == 0 && month != std::string::npos && month % 3 == 0;
}

// The watchdog logs its countdown whenever a tick meets a pending socket
// call, which depends on timing alone: such records are left out.
static bool is_countdown(const std::string& text)
{
    const std::string middle = " seconds remaining for socket ";
    std::size_t at = text.find(middle);
    if (at == std::string::npos || at == 0 || text.back() != '.')
        return false;
    std::string left = text.substr(0, at);
    std::string socket = text.substr(at + middle.size(), text.size() - at - middle.size() - 1);
    if (!socket.empty() && socket[0] == '-')
        socket.erase(0, 1);
    return !socket.empty() && matches(left, std::string(left.size(), '#')) &&
           matches(socket, std::string(socket.size(), '#'));
}

std::vector<std::string> records(const std::string& log)
{
    std::vector<std::string> texts;
    for (const std::string& line : split_lines(log))
        if (is_record(line) && !is_countdown(line.substr(25)))
            texts.push_back(line.substr(25));
    return texts;
}

std::vector<std::string> reply_records(const std::string& log)
{
    std::vector<std::string> all = records(log);
    std::size_t last = all.size();
    for (std::size_t i = 0; i < all.size(); i++)
        if (all[i].rfind("CHDR> ", 0) == 0)
            last = i;
    if (last == all.size())
        return {};
    return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(last) + 1, all.end());
}

// What the console shows of a message: its first 255 bytes, trailing control
// bytes removed, cut to 53 characters.
static std::string console_copy(const std::string& text)
{
    std::string copy = text.substr(0, text.find('\0')).substr(0, 255);
    while (!copy.empty() && static_cast<unsigned char>(copy.back()) >= 0x01 &&
           static_cast<unsigned char>(copy.back()) < 0x20)
        copy.pop_back();
    return copy.substr(0, 53);
}

void expect_console_mirrors_log(const std::string& console, const std::string& log)
{
    std::vector<std::string> expected;
    for (const std::string& line : split_lines(log))
        if (is_record(line))
            expected.push_back(line.substr(0, 25) + console_copy(line.substr(25)));
    std::vector<std::string> shown = split_lines(console);
    for (const std::string& line : shown) {
        EXPECT_TRUE(is_record(line)) << "console line without a timestamp and blank: " << line;
        EXPECT_LE(line.size(), 25u + 53u) << "console line longer than timestamp, blank and 53 characters: "
                                          << line;
    }
    EXPECT_EQ(shown, expected) << "the console should show each log record, its text cut to 53 characters";
}

void expect_ran(const agent_exit& r, int code)
{
    EXPECT_FALSE(r.timed_out) << "the agent had to be killed after the time limit";
    EXPECT_EQ(r.signal, 0) << "the agent was ended by signal " << r.signal;
    EXPECT_EQ(r.code, code) << "exit code";
    EXPECT_EQ(r.errors, "") << "the agent wrote to standard error (a sanitizer report?)";
}

checked_run run_checked(const char* binary, const std::string& dir, int code, const std::string& user,
                        const std::string& password, int timeout_ms)
{
    checked_run run;
    run.exit = run_binary(binary, dir, timeout_ms);
    run.log = read_file(dir + "/ZEMORAL.LOG");
    expect_ran(run.exit, code);
    expect_console_mirrors_log(run.exit.console, run.log);
    expect_secret_absent(run.log, run.exit.console, password);
    expect_secret_absent(run.log, run.exit.console, basic_credentials(user + ":" + password));
    return run;
}

std::string show(const std::vector<std::string>& records)
{
    std::string out;
    for (const std::string& r : records)
        out += "  " + r + "\n";
    return out;
}

// The rows of every dump block, one list per block.
static std::vector<std::vector<std::string>> dump_rows(const std::string& log)
{
    const std::string rule(73, '-');
    std::vector<std::vector<std::string>> blocks;
    bool inside = false;
    for (const std::string& line : split_lines(log)) {
        if (line == rule) {
            if (!inside)
                blocks.emplace_back();
            inside = !inside;
        } else if (inside) {
            blocks.back().push_back(line);
        }
    }
    return blocks;
}

// The character columns of every dump block joined into one text per block,
// so that a secret split across two rows is still found.
static std::vector<std::string> dumped_texts(const std::string& log)
{
    std::vector<std::string> texts;
    for (const std::vector<std::string>& rows : dump_rows(log)) {
        texts.emplace_back();
        for (const std::string& row : rows)
            if (row.size() >= 73)
                texts.back() += row.substr(57, 16);
    }
    return texts;
}

std::vector<std::string> dumped_bytes(const std::string& log)
{
    std::vector<std::string> blocks;
    for (const std::vector<std::string>& rows : dump_rows(log)) {
        blocks.emplace_back();
        for (const std::string& row : rows)
            for (std::size_t at = 8; at + 2 <= row.size() && at < 8 + 48 && row[at] != ' '; at += 3)
                blocks.back() += static_cast<char>(std::stoi(row.substr(at, 2), nullptr, 16));
    }
    return blocks;
}

void expect_secret_absent(const std::string& log, const std::string& console, const std::string& secret)
{
    EXPECT_EQ(log.find(secret), std::string::npos) << "ZEMORAL.LOG holds the secret " << secret;
    EXPECT_EQ(console.find(secret), std::string::npos) << "the console shows the secret " << secret;
    for (const std::string& block : dumped_texts(log))
        EXPECT_EQ(block.find(secret), std::string::npos) << "a dump holds the secret " << secret << ": " << block;
}

// The Base64 text of user:password, as the Authorization line carries it.
std::string basic_credentials(const std::string& credentials)
{
    return base64_text(credentials);
}

}  // namespace e2e
