// One of the four signals at a random moment of a real agent's life: while it
// starts (reading a long ZEMORAL.INI), inside an exchange with a slow peer,
// while it sleeps between updates, and while it terminates after a single
// update. Every run must end with exit code 8 and the two shutdown records
// (or with 0 when the run had already ended normally), leave a log of whole
// records, and write nothing to standard error.
//
// ZEMORAL_STRESS_RUNS sets the number of runs (default 24, a CI sample; a
// long run takes 200 or more), ZEMORAL_STRESS_SEED the random seed,
// ZEMORAL_STRESS_MOMENT one moment for every run (starting, exchanging,
// sleeping, terminating, ending), ZEMORAL_STRESS_TERMINATION_RUNS the runs of
// the termination case; ZEMORAL_STRESS_SHOW prints every run's log tail.
#include "log_shape.h"
#include "support/agent_fixture.h"
#include "support/e2e_checks.h"
#include "support/loopback_server.h"
#include "support/run_agent.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

struct named_signal {
    int number;
    const char* name;
};

// SIGQUIT stands for the break signal, which Linux lacks.
const named_signal signals[] = {{SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGQUIT, "SIGQUIT"}, {SIGABRT, "SIGABRT"}};

// TERMINATING and ENDING: just after the single update's connection is
// closed, and somewhat later, around the closing of the log.
enum moment { STARTING, EXCHANGING, SLEEPING, TERMINATING, ENDING, MOMENT_COUNT };
const char* const moment_names[] = {"starting", "exchanging", "sleeping", "terminating", "ending"};

using e2e::banner;
const char typed[] = "CTRL/C typed.";
const char shutdown_record[] = "Program Shutdown";
const char normal_end[] = "Normal Program Termination";
const std::string reply_200 = "HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\ngood 1.2.3.4";

int env_number(const char* name, int fallback)
{
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}

using clock_type = std::chrono::steady_clock;

// Polls the file every 100 us (a signal "at once" must not wait 10 ms).
bool wait_fast(const std::string& path, const std::string& text, int timeout_ms)
{
    auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    while (clock_type::now() < deadline) {
        if (read_file(path).find(text) != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return false;
}

// Lines of words without a colon: each is parsed to its end and ignored.
// 80,000 of them (20 MB) keep read_config busy for about 100 ms.
std::string filler_lines(int count)
{
    std::string line;
    for (int i = 0; line.size() < 240; i++)
        line += "word" + std::to_string(i) + " ";
    line += "\n";
    std::string text;
    for (int i = 0; i < count; i++)
        text += line;
    return text;
}

std::string ini(int period, int verbose, const std::string& filler)
{
    // The filler first, so that a signal while it is read finds the settings
    // not yet loaded.
    std::string text = filler;
    text += "USERID: joe\nPASSWORD: Sup3r-S3cret!pw\nHOSTNAME: h\n";
    text += "PERIOD: " + std::to_string(period) + "\nVERBOSE: " + std::to_string(verbose) + "\n";
    return text;
}

// How a run ended.
enum outcome { SIGNAL_WON, AFTER_LOG_CLOSED, ENDED_NORMALLY, BEFORE_HANDLER };
const char* const outcome_names[] = {"signal won (8, shutdown records in the log)",
                                     "signal after the log was closed (8, shutdown records on the console)",
                                     "ended normally before the signal (0)",
                                     "signal before the handler was installed"};

std::size_t count_of(const std::vector<std::string>& v, const std::string& s)
{
    std::size_t n = 0;
    for (const std::string& x : v)
        n += x == s;
    return n;
}

// Checks one finished run; returns what it was, or sets *fault.
outcome judge(const agent_exit& r, const std::string& log, int period, std::string* fault)
{
    std::vector<std::string> in_log = log_shape::records(log);
    std::vector<std::string> on_console = log_shape::records(r.console);
    auto fail = [&](const std::string& why) {
        *fault = why;
        return SIGNAL_WON;
    };
    if (r.timed_out)
        return fail("the agent did not end within 10 s of the signal");
    if (!r.errors.empty())
        return fail("standard error is not empty: " + r.errors.substr(0, 2000));
    if (std::string shape = log_shape::fault(log); !shape.empty())
        return fail("log not made of whole records: " + shape);
    if (r.signal != 0) {
        // Only before step 3 may the signal's default action end the process.
        if (in_log != std::vector<std::string>{banner})
            return fail(std::string("ended by signal ") + std::to_string(r.signal) +
                        " although the handler was installed (the log holds more than the banner)");
        return BEFORE_HANDLER;
    }
    bool handler_ran = count_of(on_console, typed) > 0 || count_of(in_log, typed) > 0;
    if (r.code == 0) {
        if (period > 0)
            return fail("exit code 0 from a periodic run");
        if (handler_ran)
            return fail("exit code 0 although the handler had begun (\"CTRL/C typed.\" was logged)");
        if (in_log.empty() || in_log.back() != normal_end)
            return fail("exit code 0 without \"Normal Program Termination\" as the last record");
        return ENDED_NORMALLY;
    }
    if (r.code != 8)
        return fail("exit code " + std::to_string(r.code) + ", expected 8 (or 0 after a normal end)");
    // The console gets every record: the two shutdown lines, in order, last.
    if (on_console.size() < 2 || on_console[on_console.size() - 2] != typed || on_console.back() != shutdown_record)
        return fail("the console does not end with \"CTRL/C typed.\" and \"Program Shutdown\"");
    if (count_of(on_console, typed) != 1 || count_of(on_console, shutdown_record) != 1)
        return fail("the shutdown records appear more than once on the console");
    std::size_t n = in_log.size();
    if (n >= 2 && in_log[n - 2] == typed && in_log[n - 1] == shutdown_record && count_of(in_log, typed) == 1)
        return SIGNAL_WON;
    // The log was closed before the handler's first record, by the normal end.
    if (count_of(in_log, typed) == 0 && count_of(in_log, shutdown_record) == 0 && n > 0 && in_log.back() == normal_end)
        return AFTER_LOG_CLOSED;
    return fail("exit code 8 but the log ends neither with \"CTRL/C typed.\" and \"Program Shutdown\" nor, "
                "closed before the signal, with \"Normal Program Termination\"; its last record: [" +
                (n > 0 ? in_log.back() : std::string()) + "]");
}

// A peer that answers one request and, the moment the agent closes its end
// of the connection (the exchange is over: termination begins), sends the
// signal itself after a given delay, so that the signal lands inside the
// few hundred microseconds that termination takes.
class signal_on_close_peer {
public:
    signal_on_close_peer(int port, std::string reply) : reply_(std::move(reply))
    {
        int bound = 0;
        listen_fd_ = listen_on_loopback(port, 4, &bound);
        if (listen_fd_ >= 0)
            thread_ = std::thread([this] { serve(); });
    }
    ~signal_on_close_peer()
    {
        stop_.store(true);
        if (thread_.joinable())
            thread_.join();
        if (listen_fd_ >= 0)
            ::close(listen_fd_);
    }
    signal_on_close_peer(const signal_on_close_peer&) = delete;
    signal_on_close_peer& operator=(const signal_on_close_peer&) = delete;

    bool listening() const { return listen_fd_ >= 0; }
    void arm(pid_t pid, int sig, int delay_us)
    {
        pid_ = pid;
        sig_ = sig;
        delay_us_ = delay_us;
        armed_.store(true);
    }
    bool fired() const { return fired_.load(); }

private:
    // Waits up to 5 s for fd to become readable; false on a stop or time-out.
    bool readable(int fd)
    {
        for (int waited = 0; waited < 5000 && !stop_.load(); waited++) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 1) > 0)
                return true;
        }
        return false;
    }
    void serve()
    {
        if (!readable(listen_fd_))
            return;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return;
        std::string request;
        char buf[4096];
        while (request.find("\r\n\r\n") == std::string::npos && readable(fd)) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            request.append(buf, static_cast<std::size_t>(n));
        }
        (void)::send(fd, reply_.data(), reply_.size(), MSG_NOSIGNAL);
        // The agent's close: the end of the data.
        while (readable(fd) && ::recv(fd, buf, sizeof buf, 0) > 0) {
        }
        if (armed_.load() && !stop_.load()) {
            auto until = clock_type::now() + std::chrono::microseconds(delay_us_);
            while (clock_type::now() < until) {
            }
            ::kill(pid_, sig_);
            fired_.store(true);
        }
        ::close(fd);
    }

    std::string reply_;
    int listen_fd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<bool> armed_{false};
    std::atomic<bool> fired_{false};
    pid_t pid_ = 0;
    int sig_ = 0;
    int delay_us_ = 0;
    std::thread thread_;
};

class SignalStress : public AgentTest {
protected:
    void SetUp() override
    {
        AgentTest::SetUp();
        // Ending on a signal, the agent does not wait for its Monitor Thread,
        // which ThreadSanitizer would report as a thread never joined: only that
        // report is turned off, for the agents started here. (Its exit also
        // sleeps a second before the process ends, while the other threads
        // run on; that stays, as it widens every race between the handler's
        // end and main's own to a second.)
        tsan_.emplace("TSAN_OPTIONS", with_option("TSAN_OPTIONS", "report_thread_leaks=0"));
        // SIGQUIT and SIGABRT dump core by default; a run that ends so is judged
        // from its log, without leaving cores behind.
        rlimit none{0, 0};
        ::getrlimit(RLIMIT_CORE, &saved_core_);
        ::setrlimit(RLIMIT_CORE, &none);
    }
    void TearDown() override
    {
        ::setrlimit(RLIMIT_CORE, &saved_core_);
        tsan_.reset();
        AgentTest::TearDown();
    }

    void stress(int runs, moment only);

private:
    rlimit saved_core_{};
    std::optional<scoped_env> tsan_;
};

}  // namespace

// Runs the agent `runs` times, each with a signal at the given moment (or at
// each moment in turn), and checks every run.
void SignalStress::stress(int runs, moment only)
{
    const unsigned seed = static_cast<unsigned>(env_number("ZEMORAL_STRESS_SEED", static_cast<int>(std::random_device{}())));
    std::printf("signal stress: %d runs, seed %u (ZEMORAL_STRESS_SEED=%u repeats them)\n", runs, seed, seed);
    std::mt19937 random(seed);
    auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(random); };

    // The long files of the starting runs (PERIOD 1, VERBOSE 1 and 2), made once.
    std::string long_ini[3];
    {
        const std::string filler = filler_lines(80000);
        for (int v = 1; v <= 2; v++) {
            long_ini[v] = dir_ + "/long" + std::to_string(v) + ".ini";
            write_file(long_ini[v], ini(1, v, filler));
        }
    }
    std::map<std::string, int> tally;
    int failures = 0;
    auto started = clock_type::now();
    for (int i = 0; i < runs && failures < 5; i++) {
        moment when = static_cast<moment>(i % MOMENT_COUNT);
        if (only != MOMENT_COUNT)
            when = only;
        const named_signal& sig = signals[(i / MOMENT_COUNT + uniform(0, 3)) % 4];
        // Starting runs log at level 1 or more, so that their log tells whether
        // the signal came while ZEMORAL.INI was read (nothing but the banner).
        int verbose = uniform(when == STARTING ? 1 : 0, 2);
        int period = when == TERMINATING || when == ENDING ? 0 : 1;
        std::string run_dir = dir_ + "/run" + std::to_string(i);
        ASSERT_EQ(::mkdir(run_dir.c_str(), 0700), 0);
        if (when == STARTING)
            ASSERT_EQ(::symlink(long_ini[verbose].c_str(), (run_dir + "/ZEMORAL.INI").c_str()), 0);
        else
            write_file(run_dir + "/ZEMORAL.INI", ini(period, verbose, std::string()));
        std::string log_path = run_dir + "/ZEMORAL.LOG";

        // A slow peer for the exchange: the reply a byte every 2 ms. At the
        // end, a peer that signals as soon as the agent has closed the
        // connection.
        scripted_reply reply{reply_200};
        if (when == EXCHANGING)
            reply.trickle_ms = 2;
        bool at_end = when == TERMINATING || when == ENDING;
        std::optional<LoopbackServer> server;
        std::optional<signal_on_close_peer> closing_peer;
        if (at_end)
            closing_peer.emplace(e2e_port, reply_200);
        else
            server.emplace(std::vector<scripted_reply>{reply}, e2e_port);
        ASSERT_TRUE(at_end ? closing_peer->listening() : server->listening()) << "port " << e2e_port << " is in use";

        int delay_us = 0;
        pid_t pid = start_agent_process(run_dir);
        ASSERT_GT(pid, 0);
        bool reached = true;
        if (at_end) {
            // Termination takes a few hundred microseconds; the later delays
            // reach past the closing of the log.
            delay_us = when == TERMINATING ? uniform(0, 400) : uniform(300, 2000);
            closing_peer->arm(pid, sig.number, delay_us);
        }
        switch (when) {
        case STARTING:
            reached = wait_fast(log_path, banner, 5000);
            delay_us = uniform(0, 60000);
            break;
        case EXCHANGING:
            reached = wait_fast(log_path, banner, 5000);
            delay_us = uniform(0, 150000);
            break;
        case SLEEPING:
            reached = server->wait_for_connections(1, 5000);
            delay_us = uniform(0, 30000);
            break;
        default:  // the peer signals
            break;
        }
        if (!at_end) {
            std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
            ::kill(pid, sig.number);
        }
        agent_exit r = wait_agent_process(pid, run_dir, 10000);
        if (at_end) {
            closing_peer.reset();  // joins its thread: the signal, if any, has been sent
            reached = true;
        }
        std::string log = read_file(log_path);

        std::string fault;
        if (!reached && r.code != 0)
            fault = std::string("the run never reached the moment '") + moment_names[when] + "'";
        outcome o = fault.empty() ? judge(r, log, period, &fault) : SIGNAL_WON;
        if (!fault.empty()) {
            failures++;
            ADD_FAILURE() << "run " << i << " (seed " << seed << "): " << sig.name << " " << delay_us
                          << " us into '" << moment_names[when] << "', VERBOSE " << verbose << ": " << fault
                          << "\nexit code " << r.code << ", signal " << r.signal << "\n--- log:\n"
                          << log.substr(log.size() > 3000 ? log.size() - 3000 : 0) << "--- console tail:\n"
                          << r.console.substr(r.console.size() > 600 ? r.console.size() - 600 : 0);
            continue;
        }
        std::string key = std::string(moment_names[when]) + ": " + outcome_names[o];
        if (when == STARTING && o == SIGNAL_WON)
            key += log_shape::records(log) == std::vector<std::string>{banner, typed, shutdown_record}
                       ? ", inside read_config"
                       : ", after start-up";
        if (std::getenv("ZEMORAL_STRESS_SHOW") != nullptr)
            std::printf("run %d %s %d us: code %d\n%s--- console:\n%s", i, moment_names[when], delay_us, r.code,
                        log.substr(log.size() > 1500 ? log.size() - 1500 : 0).c_str(),
                        r.console.substr(r.console.size() > 800 ? r.console.size() - 800 : 0).c_str());
        tally[key]++;
    }
    double seconds = std::chrono::duration<double>(clock_type::now() - started).count();
    std::printf("signal stress: %.1f s\n", seconds);
    for (const auto& [what, n] : tally)
        std::printf("  %4d  %s\n", n, what.c_str());
}

TEST_F(SignalStress, SignalAtAnyMomentEndsWithShutdownRecordsAndWholeLog)
{
    // ZEMORAL_STRESS_MOMENT (starting, exchanging, ...) keeps every run at one moment.
    moment only = MOMENT_COUNT;
    if (const char* m = std::getenv("ZEMORAL_STRESS_MOMENT"))
        for (int k = 0; k < MOMENT_COUNT; k++)
            if (std::string(m) == moment_names[k])
                only = static_cast<moment>(k);
    stress(env_number("ZEMORAL_STRESS_RUNS", 24), only);
}

// The handler runs on a thread of its own while main goes on: a signal as the
// single update's termination begins must still end the process with 8 and
// the two records last, never with main's "Normal Program Termination" and 0
// after "CTRL/C typed.". The window is some microseconds wide, hence the many
// short runs (ZEMORAL_STRESS_TERMINATION_RUNS, default 600); under
// ThreadSanitizer, whose exit sleeps a second, it is that wide, and each run
// that long, so fewer runs do.
#if defined(__SANITIZE_THREAD__)
constexpr int termination_runs = 30;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr int termination_runs = 30;
#else
constexpr int termination_runs = 600;
#endif
#else
constexpr int termination_runs = 600;
#endif

TEST_F(SignalStress, SignalAsTerminationBeginsIsNotOvertakenByNormalEnd)
{
    stress(env_number("ZEMORAL_STRESS_TERMINATION_RUNS", termination_runs), TERMINATING);
}
