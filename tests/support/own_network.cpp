/*
 * Runs a test body in a forked child with its own network namespace, so that links and network
 * settings made there vanish with it. The helpers ip, sysctl and veth act on the calling process,
 * so they belong inside the body. Failures recorded in the child reach the parent only through its
 * exit code.
 */
#include "support/own_network.h"

#include "support/programs.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

bool write_text(const char* path, const std::string& text)
{
    int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // The kernel takes such a setting in a single write, so a short write counts as a failure and
    // is not continued.
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

bool enter_own_network()
{
    // Read before unshare: afterwards both ids show as the overflow id until the maps are written.
    // For user 1000 the map is "0 1000 1", one id, with 1000 outside being root inside.
    uid_t uid = ::getuid();
    gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0) {
        // Without this, the kernel refuses an unprivileged process's write to gid_map.
        write_text("/proc/self/setgroups", "deny");
        return write_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
               write_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
    }
    return uid == 0 && ::unshare(CLONE_NEWNET) == 0;
}

std::string ip_command()
{
    for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
        if (::access(path, X_OK) == 0)
            return path;
    return "";
}

std::string ip(const std::string& args, bool must_succeed)
{
    std::string cmd = ip_command() + " " + args + " 2>&1";
    std::string out;
    std::FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) {
        ADD_FAILURE() << "cannot run " << cmd;
        return out;
    }
    char buf[512];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    // This is a wait status, not an exit code: an exit with 1 reads as 256. Only 0 means success
    // either way.
    int status = ::pclose(p);
    if (must_succeed) {
        EXPECT_EQ(status, 0) << cmd << ": " << out;
    }
    return out;
}

void sysctl(const std::string& name, const std::string& value)
{
    std::string path = "/proc/sys/" + name;
    // "net.ipv4.ip_forward" becomes /proc/sys/net/ipv4/ip_forward.
    for (char& c : path)
        if (c == '.')
            c = '/';
    EXPECT_TRUE(write_text(path.c_str(), value)) << "cannot set " << name;
}

void veth(const std::string& name, const std::string& peer)
{
    ip("link add " + name + " type veth peer name " + peer);
    ip("link set " + name + " up");
    ip("link set " + peer + " up");
}

void run_in_own_network(const std::function<void()>& body, int seconds)
{
    constexpr int REFUSED = 77;  // the child's exit code when the kernel refuses the namespace
    if (ip_command().empty()) {
        if (in_ci())
            FAIL() << "ip(8) is missing (Debian: iproute2)";
        GTEST_SKIP() << "ip(8) is missing (Debian: iproute2)";
    }
    // Text still buffered at the fork would be printed twice, as the child flushes its copy too.
    std::fflush(stdout);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::alarm(static_cast<unsigned>(seconds));
        // The child leaves through _exit on each path, so it never returns into the test runner
        // and goes on with the remaining tests. _exit flushes nothing, hence the explicit flush
        // after the body.
        if (!enter_own_network())
            ::_exit(REFUSED);
        ip("link set lo up");
        body();
        std::fflush(stdout);
        ::_exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Checked first, so that a refused namespace becomes a skip and not a failed body, which exits
    // with 1.
    if (WIFEXITED(status) && WEXITSTATUS(status) == REFUSED) {
        if (in_ci())
            FAIL() << "the kernel refuses a user and network namespace of the test's own";
        GTEST_SKIP() << "the kernel refuses a user and network namespace of the test's own; skipped";
    }
    ASSERT_TRUE(WIFEXITED(status)) << "the case was ended by signal " << WTERMSIG(status)
                                   << " (SIGALRM: it ran past " << seconds << " s)";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the case failed inside its namespace (see above)";
}
