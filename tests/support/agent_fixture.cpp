/*
 * Gives tests a clean agent to work on and the means to inspect what it wrote. AgentTest moves the
 * process into a fresh directory, installs the real platform tables and resets the global agent,
 * then undoes this in reverse dependence: handles first, state next, directory last.
 * LoopbackAgentTest wraps that with an open log and a socket to close. The agent, the tables, the
 * working directory and descriptor 1 belong to the whole process, so two fixtures cannot be active
 * at once in it.
 */
#include "support/agent_fixture.h"

#include "state/state.h"
#include "config/config.h"
#include "diag/diag.h"
#include "platform/platform.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

void reset_agent_state()
{
    close_log();
    std::memset(agent.userid, 0, sizeof agent.userid);
    std::memset(agent.password, 0, sizeof agent.password);
    set_starting_settings();
    agent.config_path = "ZEMORAL.INI";
    agent.running.store(1);
    agent.interrupted.store(0);
    // Handles are only forgotten here, not closed. The TearDown methods close sock, changes_handle
    // and announce_handle before they reset, since afterwards the numbers are gone.
    agent.sock.store(-1);
    reset_exchange_state();
    agent.log_write_failed = false;
    agent.console_whole = false;
    agent.log_failure_unsaid = 0;
    agent.console_journal = false;
    agent.countdown.store(0);
    agent.exchange_left.store(0);
    agent.exchange_host[0] = '\0';
    agent.exchange_overdue = 0;
    agent.monitor_tid = -1;
    agent.monitor_waiting = false;
    agent.cycle_verdict = VERDICT_NOT_SENT;
    agent.changes_handle = -1;
    agent.detect_outage[0] = 0;
    agent.detect_outage[1] = 0;
    agent.announce_handle[0] = agent.announce_handle[1] = -1;
    for (int v = 0; v < 2; v++) {
        agent.gateway_known[v] = false;
        agent.gateway_index[v] = 0;
    }
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    // A file that cannot be opened adds nothing, so the result is an empty string, the same as for
    // an empty file.
    out << in.rdbuf();
    return out.str();
}

void write_file(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

StdoutCapture::StdoutCapture()
{
    char tmpl[] = "/tmp/zemoral-stdout-XXXXXX";
    int fd = ::mkstemp(tmpl);
    path_ = tmpl;
    // Text buffered before the capture must go to the old output; without the flush it would land
    // in the file.
    std::fflush(stdout);
    saved_fd_ = ::dup(STDOUT_FILENO);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
}

StdoutCapture::~StdoutCapture()
{
    // The reverse case: captured text still in the buffer goes to the file before descriptor 1
    // points back to the old output.
    std::fflush(stdout);
    ::dup2(saved_fd_, STDOUT_FILENO);
    ::close(saved_fd_);
    ::unlink(path_.c_str());
}

std::string StdoutCapture::text()
{
    std::fflush(stdout);
    return read_file(path_);
}

void AgentTest::SetUp()
{
    char cwd[PATH_MAX];
    // A failed ASSERT leaves SetUp at once, but TearDown still runs. old_cwd_ and dir_ are set
    // only after their calls succeed, and TearDown skips whichever is empty.
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    old_cwd_ = cwd;
    char tmpl[] = "/tmp/zemoral-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(::chdir(dir_.c_str()), 0);
    tcpip = tcpip_posix;
    control = control_posix;
    netlink = netlink_linux;
    service_manager = service_manager_posix;
    // A test run under a service manager must not tell it anything; the
    // tests of the notifications name a socket of their own.
    ::unsetenv("NOTIFY_SOCKET");
    udp = udp_linux;
    reset_agent_state();
}

void AgentTest::TearDown()
{
    // Closing goes through the tables still installed, so a handle from a table the test put in
    // returns to that same table. The real tables come back further down.
    if (agent.changes_handle >= 0)
        netlink.close(agent.changes_handle);
    for (int h : agent.announce_handle)
        if (h >= 0)
            udp.close(h);
    reset_agent_state();
    tcpip = tcpip_posix;
    control = control_posix;
    netlink = netlink_linux;
    service_manager = service_manager_posix;
    udp = udp_linux;
    if (!old_cwd_.empty())
        (void)::chdir(old_cwd_.c_str());
    // A failed test keeps its directory, so its log and settings can be looked at.
    if (!dir_.empty() && !HasFailure()) {
        std::string cmd = "rm -rf '" + dir_ + "'";
        (void)std::system(cmd.c_str());
    }
}

void AgentTest::open_test_log()
{
    ASSERT_EQ(open_log(), 1);
}

std::string AgentTest::log_text()
{
    {
        // The lock covers only the flush and ends with the inner block; the file is then read
        // through its path.
        std::lock_guard hold(log_lock);
        if (std::FILE* f = agent.log_file.load())
            std::fflush(f);
    }
    return read_file(dir_ + "/ZEMORAL.LOG");
}

std::string AgentTest::run_dir(const std::string& name, const std::string& config)
{
    std::string dir = dir_ + "/" + name;
    // EXPECT, because ASSERT cannot be used in a function that returns a value. Using a name twice
    // in one test fails here, as the directory exists.
    EXPECT_EQ(::mkdir(dir.c_str(), 0700), 0) << dir;
    write_file(dir + "/ZEMORAL.INI", config);
    return dir;
}

void LoopbackAgentTest::SetUp()
{
    // The base goes first: its reset closes the log and would undo the verbose setting, and its
    // new directory is where the log opens.
    AgentTest::SetUp();
    open_test_log();
    agent.verbose.store(1);
}

void LoopbackAgentTest::TearDown()
{
    // Must come before the base TearDown, which resets sock to -1 and puts back the table.
    if (agent.sock.load() != -1)
        tcpip.soclose(agent.sock.load());
    agent.sock.store(-1);
    AgentTest::TearDown();
}

bool make_endless_config(const std::string& path)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    // Extending by ftruncate writes no data. Where 1 << 40 bytes (1 TiB) is refused, 1 << 36 (64
    // GiB) is tried.
    bool made = ::ftruncate(fd, off_t{1} << 40) == 0 || ::ftruncate(fd, off_t{1} << 36) == 0;
    ::close(fd);
    return made;
}

bool wait_until_open(pid_t pid, const std::string& path, int timeout_ms)
{
    char wanted[PATH_MAX];
    // The links in /proc show resolved paths, so path is resolved too; it must already exist.
    if (::realpath(path.c_str(), wanted) == nullptr)
        return false;
    std::string fds = "/proc/" + std::to_string(pid) + "/fd/";
    // Counts passes, not clock time: the scan adds to each millisecond slept, and a timeout_ms of
    // 0 still scans once. Descriptors from 256 up are not looked at.
    for (int waited = 0; waited <= timeout_ms; waited++) {
        for (int fd = 0; fd < 256; fd++) {
            char target[PATH_MAX];
            ssize_t n = ::readlink((fds + std::to_string(fd)).c_str(), target, sizeof target - 1);
            if (n > 0 && std::string(target, static_cast<std::size_t>(n)) == wanted)
                return true;
        }
        ::usleep(1000);
    }
    return false;
}

std::vector<std::string> split_lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        // "a\n\nb" gives "a", "" and "b", while "a\n" gives only "a": an empty line counts, but a
        // final line end does not start another.
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::vector<std::string> lines_with(const std::string& text, const std::string& piece)
{
    std::vector<std::string> out;
    for (const std::string& l : split_lines(text))
        if (l.find(piece) != std::string::npos)
            out.push_back(l);
    return out;
}

// A record begins with the asctime form: "Mon Dec 21 23:47:30 2026 ".
static bool has_timestamp(const std::string& line)
{
    // The length test comes first because it makes the indexes valid. Only separators are
    // compared, not digits or names.
    if (line.size() < 25 || line[3] != ' ' || line[7] != ' ' || line[10] != ' ' || line[13] != ':' ||
        line[16] != ':' || line[19] != ' ' || line[24] != ' ')
        return false;
    return true;
}

std::vector<std::string> strip_timestamps(const std::string& text)
{
    std::vector<std::string> lines = split_lines(text);
    for (std::string& line : lines)
        if (has_timestamp(line))
            line = line.substr(25);
    return lines;
}

int open_fds()
{
    // The count takes in the entries "." and ".." and the listing's own descriptor, so compare two
    // calls rather than reading one as a total. It is 0 if /proc cannot be listed.
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (::readdir(d) != nullptr)
            n++;
        ::closedir(d);
    }
    return n;
}
