// hex_dump, the log copy of a protocol line, log_message and rtrim_controls
// with any bytes, counts, buffer sizes, levels and verbose settings; the log
// file and the console are checked against the layout rules.
//
// Input: byte 0 gives verbose (-1..3), byte 1 the message level (-1..2),
// bytes 2-3 the dump count (a signed 16-bit number; a count above the data
// is brought within it), byte 4 the log copy's buffer size (1..256); the rest
// is the data.
#include "fuzz_common.h"

#include "state/state.h"
#include "diag/diag.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const std::string rule(73, '-');

std::string hex2(unsigned v)
{
    const char* digits = "0123456789ABCDEF";
    return {digits[(v >> 4) & 15], digits[v & 15]};
}

// One row as the layout table gives it, column by column.
std::string model_row(const std::string& data, int count, int offset)
{
    std::string row;
    char off[16];
    std::snprintf(off, sizeof off, "%06X", static_cast<unsigned>(offset));
    row += off;
    row += "  ";
    for (int pos = 0; pos < 16; pos++) {
        int at = offset + pos;
        if (at >= count) {
            row += "   ";
            continue;
        }
        row += hex2(static_cast<unsigned char>(data[static_cast<std::size_t>(at)]));
        row += pos == 7 && at + 1 < count ? '-' : ' ';
    }
    row += ' ';
    for (int pos = 0; pos < 16; pos++) {
        int at = offset + pos;
        unsigned char c = at < count ? static_cast<unsigned char>(data[static_cast<std::size_t>(at)]) : ' ';
        row += at < count && (c < 0x20 || c >= 0x80) ? '.' : static_cast<char>(c);
    }
    row += "  |";
    return row;
}

std::string model_trim(std::string s)
{
    while (!s.empty() && static_cast<unsigned char>(s.back()) < 0x20)
        s.pop_back();
    return s;
}

std::string console_text()
{
    std::fflush(stdout);
    std::string out;
    char buf[4096];
    off_t at = 0;
    ssize_t n;
    while ((n = ::pread(STDOUT_FILENO, buf, sizeof buf, at)) > 0) {
        out.append(buf, static_cast<std::size_t>(n));
        at += n;
    }
    return out;
}

void clear_console()
{
    std::fflush(stdout);
    if (::ftruncate(STDOUT_FILENO, 0) != 0 || ::lseek(STDOUT_FILENO, 0, SEEK_SET) != 0)
        fuzz::fail("cannot clear the console file");
}

// A record: timestamp, blank, text, line end.
bool is_record(const std::string& s, const std::string& text)
{
    return s.size() == 25 + text.size() + 1 && fuzz::is_timestamp(s) && s[24] == ' ' &&
           s.compare(25, text.size(), text) == 0 && s.back() == '\n';
}

void check_dump_and_log(const std::uint8_t* raw, std::size_t size)
{
    int verbose = raw[0] % 5 - 1;
    int level = raw[1] % 4 - 1;
    int count = static_cast<std::int16_t>(raw[2] | raw[3] << 8);
    std::string data(reinterpret_cast<const char*>(raw + 5), size - 5);
    if (count > static_cast<int>(data.size()))
        count %= static_cast<int>(data.size()) + 1;

    agent.verbose.store(verbose);
    fuzz::open_empty_log();
    clear_console();
    // An exact-size copy of the data, so that a read past count is seen.
    std::vector<unsigned char> bytes(data.begin(), data.end());
    hex_dump(bytes.data(), count);
    std::string text(data.c_str());  // the message: the data up to its first NUL
    log_message(level, text.c_str());
    std::string log = fuzz::close_and_read_log();
    std::string console = console_text();

    std::string expect_dump;
    if (verbose >= 2) {
        expect_dump = rule + "\n";
        for (int offset = 0; offset < count; offset += 16) {
            std::string row = model_row(data, count, offset);
            fuzz::check(row.size() == 76, "model row is not 76 characters");
            expect_dump += row + "\n";
        }
        expect_dump += rule + "\n\n";
    }
    fuzz::check(log.compare(0, expect_dump.size(), expect_dump) == 0, "dump block differs from the layout",
                log.substr(0, 4096));
    std::string record = log.substr(std::min(log.size(), expect_dump.size()));
    if (level > verbose) {
        fuzz::check(record.empty(), "a message above verbose reached the log", record);
        fuzz::check(console.empty(), "a message above verbose reached the console", console);
        return;
    }
    fuzz::check(is_record(record, text), "log record is not timestamp, blank, whole text, line end", record);
    std::string shown = model_trim(text.substr(0, 255)).substr(0, 53);
    fuzz::check(is_record(console, shown), "console record is not timestamp, blank, 53-character copy", console);
    fuzz::check(console.compare(0, 24, record, 0, 24) == 0, "console and log timestamps differ");
}

void check_copies(const std::uint8_t* raw, std::size_t size)
{
    int copy_size = 1 + raw[4];
    std::string line(reinterpret_cast<const char*>(raw + 5), size - 5);
    const char* cline = line.c_str();

    std::vector<char> copy(static_cast<std::size_t>(copy_size), 'C');
    make_log_copy(copy.data(), copy_size, cline);
    std::string expect = model_trim(std::string(cline).substr(0, static_cast<std::size_t>(copy_size - 1)));
    expect = expect.substr(0, 70);
    // The cut stores one NUL at index 70; what lies after it may stay.
    fuzz::check(std::memcmp(copy.data(), expect.data(), expect.size()) == 0 && copy[expect.size()] == '\0',
                "log copy differs", "expected [" + expect + "]");

    std::vector<char> trimmed(cline, cline + std::strlen(cline) + 1);
    rtrim_controls(trimmed.data());
    std::string t = model_trim(cline);
    fuzz::check(std::strlen(trimmed.data()) == t.size() && t.compare(0, t.size(), trimmed.data()) == 0,
                "rtrim_controls differs from its rule");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::enter_private_dir();
    // The console goes to a file of its own, emptied before each input.
    std::fflush(stdout);
    std::FILE* f = std::fopen("console.txt", "w+");
    if (f == nullptr || ::dup2(fileno(f), STDOUT_FILENO) < 0)
        fuzz::fail("cannot open the console file");
    std::fclose(f);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 5)
        return 0;
    check_dump_and_log(data, size);
    check_copies(data, size);
    return 0;
}
