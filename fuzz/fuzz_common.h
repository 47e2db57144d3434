// What the fuzz targets share: a private working directory made once, the
// console sent to /dev/null, file helpers, and a hard stop on a broken rule.
#pragma once

#include "state/state.h"
#include "diag/diag.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace fuzz {

// A broken rule is a crash for libFuzzer: say which and abort.
[[noreturn]] inline void fail(const char* what, const std::string& detail = {})
{
    std::fprintf(stderr, "\n*** fuzz check failed: %s\n", what);
    if (!detail.empty()) {
        std::fprintf(stderr, "--- detail (%zu bytes):\n", detail.size());
        std::fwrite(detail.data(), 1, detail.size(), stderr);
        std::fprintf(stderr, "\n---\n");
    }
    std::abort();
}

inline void check(bool ok, const char* what, const std::string& detail = {})
{
    if (!ok)
        fail(what, detail);
}

// Makes a temporary directory the working directory (so every path given to
// the fuzzer must be absolute), and sends the console
// (standard output) to /dev/null unless ZEMORAL_FUZZ_CONSOLE is set.
inline void enter_private_dir()
{
    // A memory file system where there is one: every input writes files.
    char shm[] = "/dev/shm/zemoral-fuzz-XXXXXX";
    char tmp[] = "/tmp/zemoral-fuzz-XXXXXX";
    char* tmpl = ::access("/dev/shm", W_OK) == 0 ? shm : tmp;
    if (::mkdtemp(tmpl) == nullptr || ::chdir(tmpl) != 0)
        fail("cannot make a private working directory");
    // Gone again at a normal end; after a crash it stays, with the last files.
    static std::string made;
    made = tmpl;
    std::atexit([] {
        for (const char* name : {"ZEMORAL.INI", "ZEMORAL.LOG", "console.txt"})
            ::unlink((made + "/" + name).c_str());
        ::rmdir(made.c_str());
    });
    if (std::getenv("ZEMORAL_FUZZ_CONSOLE") == nullptr) {
        std::fflush(stdout);
        int null = ::open("/dev/null", O_WRONLY);
        if (null < 0 || ::dup2(null, STDOUT_FILENO) < 0)
            fail("cannot send the console to /dev/null");
        ::close(null);
    }
}

inline std::string read_file(const char* path)
{
    std::string out;
    if (std::FILE* f = std::fopen(path, "rb")) {
        char buf[65536];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
            out.append(buf, n);
        std::fclose(f);
    }
    return out;
}

inline void write_file(const char* path, const void* data, std::size_t size)
{
    std::FILE* f = std::fopen(path, "wb");
    if (f == nullptr || (size > 0 && std::fwrite(data, 1, size, f) != size) || std::fclose(f) != 0)
        fail("cannot write a file in the private directory", path);
}

// A fresh, empty ZEMORAL.LOG opened as the agent's log.
inline void open_empty_log()
{
    close_log();
    if (::truncate("ZEMORAL.LOG", 0) != 0) {
        std::FILE* f = std::fopen("ZEMORAL.LOG", "w");
        if (f == nullptr)
            fail("cannot create ZEMORAL.LOG");
        std::fclose(f);
    }
    if (!open_log())
        fail("cannot open ZEMORAL.LOG");
}

// The log's whole content; the log is closed first so that nothing is buffered.
inline std::string close_and_read_log()
{
    close_log();
    return read_file("ZEMORAL.LOG");
}

// The asctime form without its line end: "Sun Dec 21 23:47:30 2026".
inline bool is_timestamp(const std::string& s, std::size_t at = 0)
{
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    if (s.size() < at + 24)
        return false;
    const char* p = s.data() + at;
    auto one_of = [](const char* at3, const char* const* names, int count) {
        for (int i = 0; i < count; i++)
            if (std::memcmp(at3, names[i], 3) == 0)
                return true;
        return false;
    };
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (!one_of(p, days, 7) || p[3] != ' ' || !one_of(p + 4, months, 12) || p[7] != ' ')
        return false;
    return (p[8] == ' ' || digit(p[8])) && digit(p[9]) && p[10] == ' ' && digit(p[11]) && digit(p[12]) &&
           p[13] == ':' && digit(p[14]) && digit(p[15]) && p[16] == ':' && digit(p[17]) && digit(p[18]) &&
           p[19] == ' ' && digit(p[20]) && digit(p[21]) && digit(p[22]) && digit(p[23]);
}

}  // namespace fuzz
