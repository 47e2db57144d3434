// What most tests need: the agent state back at its process-start values, a
// fresh working directory, the real platform tables, and the log's output.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <sys/types.h>
#include <vector>

// The agent state as a new process has it (log closed, verbose 0).
void reset_agent_state();

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);

// Sends everything written to standard output to a file while alive.
class StdoutCapture {
public:
    StdoutCapture();
    ~StdoutCapture();
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;
    std::string text();  // what was written so far

private:
    int saved_fd_ = -1;
    std::string path_;
};

// Runs each test in a new temporary directory with the agent state reset;
// restores the working directory and the platform tables afterwards.
class AgentTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Opens ZEMORAL.LOG in the test directory as the agent's log.
    void open_test_log();
    // The log file's content so far.
    std::string log_text();
    // A directory of its own in the test directory, holding config as ZEMORAL.INI,
    // for one run of the agent binary among several.
    std::string run_dir(const std::string& name, const std::string& config);

    std::string dir_;

private:
    std::string old_cwd_;
};

// An AgentTest over real sockets: the log open at VERBOSE 1, and a socket
// that a test leaves open closed afterwards.
class LoopbackAgentTest : public AgentTest {
protected:
    void SetUp() override;
    void TearDown() override;
};

// A regular file that takes minutes to read: a terabyte of NUL bytes, sparse,
// holding no setting. A test acts while read_config is inside it. false when
// the file system cannot hold it.
bool make_endless_config(const std::string& path);
// Waits until process pid holds path open (polled every millisecond); false
// on time-out.
bool wait_until_open(pid_t pid, const std::string& path, int timeout_ms);

// The descriptors this process holds open, /proc's own listing included.
int open_fds();

// The lines of text, without their line ends.
std::vector<std::string> split_lines(const std::string& text);
// The lines of text that hold piece.
std::vector<std::string> lines_with(const std::string& text, const std::string& piece);
// The lines with the 24-character timestamp and its blank removed; other lines
// (dump rows, the listing) as they are.
std::vector<std::string> strip_timestamps(const std::string& text);
