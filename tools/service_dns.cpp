// The records kept in a real DNS server: dig asks it what a name holds now,
// nsupdate sends the change as a dynamic update signed with the TSIG key.
// Both are spawned without a shell, from fixed argument vectors, and only
// with names and addresses that have been checked here first.

#include "service_dns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <iostream>
#include <mutex>
#include <thread>

namespace service {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kHelperOutputCap = 64 * 1024;
// Both well inside the agent's 30 seconds for one receive, and so is the
// request's whole budget: a DNS server that does not answer gives "911",
// never a client that times out.
constexpr auto kQueryLimit = std::chrono::seconds(5);
// One host can take up to 5 + 8 = 13 seconds, so for later hosts of the same request within() may
// cut both limits down to what the deadline leaves.
constexpr auto kUpdateLimit = std::chrono::seconds(8);

bool is_label_char(unsigned char c) { return std::isalnum(c) || c == '-'; }

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Going through inet_pton and back gives each address a single spelling, so "2001:DB8:0:0::1" and
// "2001:db8::1" compare equal as plain strings. Text that is not a literal of this family gives
// nothing.
std::optional<std::string> canonical(int family, std::string_view text) {
    const std::string s(text);
    unsigned char bytes[sizeof(in6_addr)];
    char out[INET6_ADDRSTRLEN];
    if (inet_pton(family, s.c_str(), bytes) != 1 || inet_ntop(family, bytes, out, sizeof out) == nullptr)
        return std::nullopt;
    return std::string(out);
}

// The views point into the caller's text and are valid only while that text lives. Runs of blanks
// count as one separator, so no field is ever empty.
std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
        const std::size_t start = i;
        while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

// A final newline adds no empty line, but blank lines inside are kept: "a\n\nb\n" gives "a", ""
// and "b". The views borrow from text.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        out.push_back(text.substr(0, nl));
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    }
    return out;
}

// The last line a helper wrote that says something, for the one-line report.
std::string last_words(const HelperRun& r) {
    // Standard error is searched first, each stream from its end backwards, so standard output is
    // quoted only when standard error holds nothing but blanks.
    for (const std::string* text : {&r.err, &r.out}) {
        const auto lines = lines_of(*text);
        for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
            if (!fields(*it).empty()) return std::string(*it);
        }
    }
    return r.status < 0 ? "it did not end in time" : "exit code " + std::to_string(r.status);
}

// Setting server_failed makes update_host answer "911" for the remaining hosts that share this
// budget, without starting another helper.
std::string dns_failed(const char* helper, const HelperRun& r, DnsBudget& budget) {
    say(std::cerr, std::string("zemoral-service: ") + helper + " failed: " + last_words(r));
    budget.server_failed = true;
    return "911";
}

// The smaller of limit and what is left of the budget; zero or less: nothing.
std::chrono::milliseconds within(std::chrono::milliseconds limit, const DnsBudget& budget) {
    // The cast drops fractions, so less than one millisecond left counts as 0, and a deadline
    // already past gives a negative value. Callers must test for both before they start a helper.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(budget.deadline - Clock::now());
    return std::min(limit, left);
}

// An address that a host may have: one the DNS can point a name at.
bool host_address(int family, const unsigned char* b) {
    if (family == AF_INET) return b[0] != 0 && b[0] < 224;  // not "this network", multicast, reserved, broadcast
    static const unsigned char zeros[12] = {};
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (b[0] == 0xff) return false;  // multicast
    if (std::memcmp(b, mapped, 12) == 0) return false;
    if (std::memcmp(b, zeros, 12) == 0)  // ::, and the withdrawn IPv4-compatible form, but ::1
        return std::memcmp(b + 12, "\0\0\0\1", 4) == 0;
    return true;
}

// Bytes beyond the cap are dropped: with 65000 held and 4096 arriving, 65536 - 65000 = 536 are
// kept. The caller goes on reading all the same, so a talkative helper does not block on a full
// pipe.
void append_capped(std::string& to, const char* data, std::size_t n) {
    if (to.size() < kHelperOutputCap) to.append(data, std::min(n, kHelperOutputCap - to.size()));
}

// Each end becomes -1 once closed, so calling this again, or on a pair with one end already
// closed, cannot close a descriptor number that has since been reused.
void close_pipe(int (&fds)[2]) {
    for (int& fd : fds) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
}

// What the server holds now for name, by record type. false when it did not
// answer every question with NOERROR or NXDOMAIN.
struct Current {
    std::vector<std::string> a;
    std::vector<std::string> aaaa;
};

// Asks for all wanted types in one dig run and adds what it finds to now in canonical form. The
// caller must pass at least one address, which parse_addresses ensures. The helper's result stays
// in run so that a failure can be reported from it.
bool query(const DnsBackend& dns, const std::string& name, const Addresses& to, Current& now, HelperRun& run,
           std::chrono::milliseconds limit) {
    // Options placed before the first name apply to every question. One try of 2 seconds each
    // means two unanswered questions take about 4 seconds, inside kQueryLimit, so dig can normally
    // end by itself and say why. The +comments output carries the status header that is parsed
    // below.
    std::vector<std::string> argv = {"dig", "+time=2", "+tries=1", "+norecurse", "+noall", "+comments", "+answer",
                                     "-p", std::to_string(dns.port), "@" + dns.server};
    std::size_t questions = 0;
    for (const auto& [address, type] : {std::pair{&to.v4, "A"}, std::pair{&to.v6, "AAAA"}}) {
        if (address->empty()) continue;
        argv.insert(argv.end(), {name, type});
        ++questions;
    }
    run = run_helper(argv, {}, limit);
    // An exit code of 0 only means that a reply came; a refusal such as SERVFAIL also ends this
    // way, so each reply's status is checked as well.
    if (run.status != 0) return false;
    std::size_t answered = 0;
    for (const std::string_view line : lines_of(run.out)) {
        const auto at = line.find("->>HEADER<<-");
        if (at != std::string_view::npos) {
            // NXDOMAIN counts as an answer: the name has no records yet, the lists stay empty and
            // the update will create it.
            const bool ok = line.find("status: NOERROR,", at) != std::string_view::npos ||
                            line.find("status: NXDOMAIN,", at) != std::string_view::npos;
            if (!ok) return false;
            ++answered;
            continue;
        }
        const auto f = fields(line);
        if (f.size() != 5 || f[0].front() == ';' || lower(f[0]) != name + "." || f[2] != "IN") continue;
        if (f[3] == "A") {
            if (const auto a = canonical(AF_INET, f[4])) now.a.push_back(*a);
        } else if (f[3] == "AAAA") {
            if (const auto a = canonical(AF_INET6, f[4])) now.aaaa.push_back(*a);
        }
    }
    // With a reply missing, an empty list would look like "no record", so the count must match
    // before now can be relied on.
    return answered == questions;
}

// Two records fail even if one of them is the address, so a name with a stale extra record gets
// rewritten.
bool holds_only(const std::vector<std::string>& records, const std::string& address) {
    return records.size() == 1 && records.front() == address;
}

}  // namespace

void say(std::ostream& out, const std::string& line) {
    // One lock serves every stream, so lines to std::cout and std::cerr do not mix either where
    // both go to the same place.
    static std::mutex lines_lock;
    std::lock_guard<std::mutex> hold(lines_lock);
    out << line << std::endl;
}

std::optional<std::string> dns_name(std::string_view text) {
    // Only one dot is removed: "host.." still ends in a dot, and its empty last label is refused
    // below.
    if (!text.empty() && text.back() == '.') text.remove_suffix(1);
    if (text.empty() || text.size() > 253) return std::nullopt;
    std::string_view rest = text;
    while (true) {
        const auto dot = rest.find('.');
        const auto label = rest.substr(0, dot);
        // The empty test guards front() and back(), and also refuses "a..b" and ".a". Together
        // with the character test it keeps blanks, newlines and a leading '-', '+' or '@' out of a
        // name that later goes into dig's arguments and nsupdate's script.
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return std::nullopt;
        for (const char c : label) {
            if (!is_label_char(static_cast<unsigned char>(c))) return std::nullopt;
        }
        if (dot == std::string_view::npos) break;
        rest = rest.substr(dot + 1);
    }
    return lower(text);
}

// For the zone "dyn.example.test", 16 characters long, only a 19-character name starting with
// "ns." matches; "x.ns.dyn.example.test" does not.
bool zone_own_name(std::string_view name, std::string_view zone) {
    return name == zone || (name.size() == zone.size() + 3 && name.substr(0, 3) == "ns." && name.substr(3) == zone);
}

bool in_zone(std::string_view name, std::string_view zone) {
    if (name == zone) return true;
    // The dot before the suffix is what separates "home.dyn.example.test" (21 - 16 - 1 = 4, a dot)
    // from "homedyn.example.test", which merely ends in the same letters. The size test keeps that
    // index from wrapping.
    return name.size() > zone.size() && name.substr(name.size() - zone.size()) == zone &&
           name[name.size() - zone.size() - 1] == '.';
}

std::optional<Addresses> parse_addresses(std::string_view text) {
    Addresses a;
    const auto comma = text.find(',');
    const std::string_view parts[2] = {text.substr(0, comma),
                                       comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1)};
    for (std::size_t i = 0; i < (comma == std::string_view::npos ? 1u : 2u); ++i) {
        if (const auto v4 = canonical(AF_INET, parts[i]); v4 && a.v4.empty()) {
            a.v4 = *v4;
        } else if (const auto v6 = canonical(AF_INET6, parts[i]); v6 && a.v6.empty()) {
            a.v6 = *v6;
        } else {
            return std::nullopt;  // not an address, a second of one family, or a third part
        }
    }
    unsigned char bytes[sizeof(in6_addr)];
    if (!a.v4.empty() && (inet_pton(AF_INET, a.v4.c_str(), bytes) != 1 || !host_address(AF_INET, bytes)))
        return std::nullopt;
    if (!a.v6.empty() && (inet_pton(AF_INET6, a.v6.c_str(), bytes) != 1 || !host_address(AF_INET6, bytes)))
        return std::nullopt;
    return a;
}

std::string addresses_text(const Addresses& a) {
    // With at most one of the two set, joining them yields just that one, without a comma.
    if (a.v4.empty() || a.v6.empty()) return a.v4 + a.v6;
    return a.v4 + "," + a.v6;
}

// Spawns the helper, writes its input, drains both outputs together and then reaps it. The limit
// starts once the input is written and covers both draining and waiting. Every path after a
// successful spawn waits for the child, so none is left as a zombie.
HelperRun run_helper(const std::vector<std::string>& argv, std::string_view input, std::chrono::milliseconds limit) {
    HelperRun r;
    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        // The message is built before the pipes are closed, since close() may change errno. Pipes
        // that were never made still hold -1 and are skipped.
        r.err = std::string("cannot make a pipe: ") + std::strerror(errno);
        close_pipe(in), close_pipe(out), close_pipe(err);
        return r;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicates lose O_CLOEXEC and survive the exec, while the original ends close there.
    // Were the write end of its own input to leak into the helper, it would never see the end of
    // that input.
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    // The service ignores SIGPIPE and catches the stop signals; the helper
    // starts with every signal at its default and none blocked.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults, none;
    sigemptyset(&defaults);
    for (const int s : {SIGPIPE, SIGTERM, SIGINT}) sigaddset(&defaults, s);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    std::vector<char*> args;
    // The pointers borrow from argv, which must stay unchanged until the spawn call has returned.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    // The error comes back as the return value and not in errno, hence strerror(spawned) below.
    const int spawned = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The parent must drop the helper's ends: as long as it held the write ends itself, reading
    // the outputs would never reach end of file.
    close(in[0]), close(out[1]), close(err[1]);
    in[0] = out[1] = err[1] = -1;
    if (spawned != 0) {
        r.err = "cannot run " + argv[0] + ": " + std::strerror(spawned);
        close_pipe(in), close_pipe(out), close_pipe(err);
        return r;
    }
    // The input is a few lines, far below a pipe's capacity: this never blocks.
    while (!input.empty()) {
        const ssize_t n = write(in[1], input.data(), input.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // it does not read: its answer tells
        input.remove_prefix(static_cast<std::size_t>(n));
    }
    // This is the helper's end of input; a program that reads standard input to its end would
    // otherwise wait until the limit.
    close_pipe(in);

    const auto deadline = Clock::now() + limit;
    bool overran = false;
    while (out[0] >= 0 || err[0] >= 0) {
        // The time left is worked out anew on each round, so neither a steady trickle of output
        // nor an interrupted poll extends the limit.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            overran = true;
            break;
        }
        // A stream that has ended is -1 here; poll skips negative descriptors and leaves their
        // revents at 0.
        pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
        const int n = poll(fds, 2, static_cast<int>(std::min<long long>(left, INT_MAX)));
        if (n < 0 && errno != EINTR) break;
        for (int i = 0; i < 2 && n > 0; ++i) {
            // Any event leads to a read, not just POLLIN: a hang-up with no data shows up as a
            // read of 0, which closes that stream.
            if (fds[i].revents == 0) continue;
            char buf[4096];
            const ssize_t got = read(fds[i].fd, buf, sizeof buf);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                close(fds[i].fd);
                (i == 0 ? out[0] : err[0]) = -1;
                continue;
            }
            append_capped(i == 0 ? r.out : r.err, buf, static_cast<std::size_t>(got));
        }
    }
    close_pipe(out), close_pipe(err);
    // A helper that closed its output may still run: its end is bounded too.
    int status = 0;
    pid_t ended = 0;
    while (!overran && (ended = waitpid(pid, &status, WNOHANG)) == 0) {
        if (Clock::now() >= deadline) {
            overran = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (overran) {
        // The child has not been reaped at this point, so pid still belongs to it and cannot have
        // been reused. SIGKILL cannot be caught, so the blocking wait that follows ends.
        kill(pid, SIGKILL);
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (!overran && ended == pid && WIFEXITED(status)) r.status = WEXITSTATUS(status);
    return r;
}

// The name is judged before the server's state, so a malformed or foreign name gets its own answer
// even after the server has failed. Then come the query, the comparison and, only if something
// differs, the update.
std::string update_host(const DnsBackend& dns, std::string_view host, const Addresses& to, DnsBudget& budget) {
    const auto name = dns_name(host);
    if (!name) return "notfqdn";
    if (!in_zone(*name, dns.zone) || zone_own_name(*name, dns.zone)) return "nohost";
    if (budget.server_failed) return "911";
    if (within(kQueryLimit, budget).count() <= 0) {
        say(std::cerr, "zemoral-service: no time left for " + *name + ": the DNS server was too slow");
        budget.server_failed = true;
        return "911";
    }
    const std::string done = addresses_text(to);
    Current now;
    HelperRun run;
    if (!query(dns, *name, to, now, run, within(kQueryLimit, budget))) return dns_failed("dig", run, budget);
    // A family the request did not send counts as kept, so its records are neither queried nor
    // deleted.
    const bool keep4 = to.v4.empty() || holds_only(now.a, to.v4);
    const bool keep6 = to.v6.empty() || holds_only(now.aaaa, to.v6);
    if (keep4 && keep6) return "nochg " + done;

    // Each family that changes is replaced whole: the record holds the new
    // address and nothing else.
    std::string script = "server " + dns.server + " " + std::to_string(dns.port) + "\nzone " + dns.zone + ".\n";
    const std::string ttl = std::to_string(dns.ttl);
    if (!keep4) script += "update delete " + *name + ". A\nupdate add " + *name + ". " + ttl + " A " + to.v4 + "\n";
    if (!keep6)
        script += "update delete " + *name + ". AAAA\nupdate add " + *name + ". " + ttl + " AAAA " + to.v6 + "\n";
    script += "send\n";
    // Measured again because the query has used up some of the budget.
    const auto limit = within(kUpdateLimit, budget);
    if (limit.count() <= 0) {
        say(std::cerr, "zemoral-service: no time left to update " + *name + ": the DNS server was too slow");
        budget.server_failed = true;
        return "911";
    }
    // The 3-second timeout of nsupdate is shorter than kUpdateLimit, so with enough budget left it
    // gives up by itself and its own words reach the report. The key is passed as a file path, so
    // the secret does not appear in the argument list.
    run = run_helper({"nsupdate", "-k", dns.key_file, "-t", "3", "-u", "1"}, script, limit);
    if (run.status != 0) return dns_failed("nsupdate", run, budget);
    return "good " + done;
}

}  // namespace service
