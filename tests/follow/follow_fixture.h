// The fixture of the follow tests: a case in a network of its own (a forked
// child in a new user and network namespace) with the local update service
// on the agent's port, and the agent run once or kept running there.
#pragma once

#include "state/state.h"
#include "support/agent_fixture.h"
#include "support/e2e_checks.h"
#include "support/loopback_server.h"
#include "support/own_network.h"
#include "support/programs.h"
#include "support/run_agent.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <sched.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>


namespace {

using lines = std::vector<std::string>;

constexpr int CHILD_SECONDS = 60;  // outer bound of one case
constexpr int ARRIVAL_MS = 10000;  // bound of one wait for a request or a line
const char password[] = "Follow:m3!";

inline std::string target_for(const std::string& myip)
{
    return "/dyn/dyndns.php?hostname=myhost&myip=" + myip + "&backmx=NO&wildcard=OFF";
}

inline std::string ini(const std::string& period, const std::string& detect)
{
    return "USERID: joe\nPASSWORD: " + std::string(password) + "\nHOSTNAME: myhost\nPERIOD: " + period +
           "\nVERBOSE: 1\n" + detect;
}

// A service started in the namespace, its output in a file: the lines it
// printed for the requests it answered.
class Service {
public:
    Service(const std::vector<std::string>& args, const std::string& out) : out_(out)
    {
        std::vector<std::string> argv = {ZEMORAL_SERVICE_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        process_ = std::make_unique<Background>(argv, out);
        ready_ = wait_for_text(out, "listening on ", 5000) && wait_for_text(out, "\n", 1000);
    }
    bool ready() const { return ready_; }
    int port() const
    {
        std::string first = split_lines(read_file(out_))[0];
        std::string where = first.substr(0, first.find(','));
        return std::atoi(where.substr(where.rfind(':') + 1).c_str());
    }
    lines requests() const
    {
        lines got = split_lines(read_file(out_));
        return lines(got.begin() + (got.empty() ? 0 : 1), got.end());
    }
    // Waits until it has answered n requests; false on time-out.
    bool wait_for(std::size_t n) const
    {
        for (int waited = 0; waited <= ARRIVAL_MS; waited += 5) {
            if (requests().size() >= n)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    std::string output() const { return read_file(out_); }

private:
    std::string out_;
    std::unique_ptr<Background> process_;
    bool ready_ = false;
};

inline std::string answered(const std::string& myip)
{
    return "GET " + target_for(myip) + " -> 200";
}

// What the service printed after one update with myip, or nothing where
// myip is null.
inline lines answered_once(const char* myip)
{
    return myip != nullptr ? lines{answered(myip)} : lines{};
}

class Follow : public AgentTest {
protected:
    // Runs body in a child inside a network of its own, loopback up and the
    // update service on the agent's port: passes, fails, or is skipped
    // (failed under CI) where the kernel refuses the namespace.
    void in_own_network(const std::function<void(Service&)>& body)
    {
        // Each case a directory of its own, so that no file of one is read as another's.
        case_dir_ = dir_ + "/case" + std::to_string(++cases_);
        ASSERT_EQ(::mkdir(case_dir_.c_str(), 0700), 0) << case_dir_;
        run_in_own_network(
            [&] {
                Service service({"--port", std::to_string(e2e_port), "--user", "joe", "--password", password},
                                case_dir_ + "/service.out");
                if (service.ready())
                    body(service);
                else
                    ADD_FAILURE() << "the update service did not start: " << service.output();
            },
            CHILD_SECONDS);
    }

    // A directory of its own for one run of the agent, with its INI.
    std::string agent_dir(const std::string& name, const std::string& config)
    {
        std::string d = case_dir_ + "/" + name;
        EXPECT_EQ(::mkdir(d.c_str(), 0700), 0) << d;
        write_file(d + "/ZEMORAL.INI", config);
        return d;
    }

    // One run in single mode: the log's records, after the common checks.
    lines run_single(const std::string& name, const std::string& detect, int code)
    {
        std::string d = agent_dir(name, ini("0", detect));
        return e2e::records(e2e::run_checked(e2e_binary, d, code, "joe", password).log);
    }

    // The agent in periodic mode while alive; stopped by SIGTERM and checked.
    class Periodic {
    public:
        Periodic(Follow& test, const std::string& name, const std::string& detect, const char* binary = e2e_binary)
            : dir_(test.agent_dir(name, ini("1", detect))), pid_(start_binary_process(binary, dir_))
        {
        }
        ~Periodic()
        {
            if (pid_ > 0)
                stop();
        }
        pid_t pid() const { return pid_; }
        bool wait_for_line(const std::string& line) const
        {
            return wait_for_text(dir_ + "/ZEMORAL.LOG", line, ARRIVAL_MS);
        }
        lines stop()
        {
            ::kill(pid_, SIGTERM);
            agent_exit r = wait_agent_process(pid_, dir_, 10000);
            pid_ = -1;
            std::string log = read_file(dir_ + "/ZEMORAL.LOG");
            EXPECT_FALSE(r.timed_out) << log;
            EXPECT_EQ(r.signal, 0) << log;
            EXPECT_EQ(r.errors, "");
            e2e::expect_secret_absent(log, r.console, password);
            return e2e::records(log);
        }

    private:
        std::string dir_;
        pid_t pid_;
    };

    std::string case_dir_;
    int cases_ = 0;
};

inline bool has(const lines& records, const std::string& line)
{
    for (const std::string& r : records)
        if (r == line)
            return true;
    return false;
}

// The records that begin with prefix and end with suffix.
inline int count_like(const lines& records, const std::string& prefix, const std::string& suffix)
{
    int n = 0;
    for (const std::string& r : records)
        n += r.size() >= prefix.size() + suffix.size() && r.rfind(prefix, 0) == 0 &&
                     r.compare(r.size() - suffix.size(), suffix.size(), suffix) == 0
                 ? 1
                 : 0;
    return n;
}

inline int count(const lines& records, const std::string& line)
{
    int n = 0;
    for (const std::string& r : records)
        n += r == line ? 1 : 0;
    return n;
}

// "*** ERROR - " and what, the check's URL in place of URL.
inline std::string error_about(const std::string& what, const std::string& url)
{
    std::string line = "*** ERROR - " + what;
    std::size_t at = line.find("URL");
    return at == std::string::npos ? line : line.replace(at, 3, url);
}

using e2e::show;

}  // namespace
