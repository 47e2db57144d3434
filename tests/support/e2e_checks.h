// Checks that every end-to-end test of the binary shares.
#pragma once

#include "support/run_agent.h"

#include <string>
#include <vector>

namespace e2e {

// The first record of every run, and the first console line.
inline constexpr char banner[] = "Tavelmore 12 Zemoral Agent, version 1.1";

// Whether the line begins with the asctime timestamp and its blank.
bool is_record(const std::string& line);
// The log's records without their timestamps, leaving out the watchdog's
// countdown lines, whose number depends on timing.
std::vector<std::string> records(const std::string& log);
// The records after the last request line.
std::vector<std::string> reply_records(const std::string& log);
// Every console line is a timestamp, a blank and at most 53 characters of the
// matching log record, in the same order.
void expect_console_mirrors_log(const std::string& console, const std::string& log);
// The run ended by itself with code and wrote nothing to standard error.
void expect_ran(const agent_exit& r, int code);
// The secret is in neither the log, its dumps, nor the console.
void expect_secret_absent(const std::string& log, const std::string& console, const std::string& secret);
// One run of binary in dir (as run_binary) checked for what every run must
// show: it ended by itself with code and wrote nothing to standard error, its
// console mirrors its log, and neither password nor the Base64 form of
// user:password appears in either.
struct checked_run {
    agent_exit exit;
    std::string log;  // dir/ZEMORAL.LOG
};
checked_run run_checked(const char* binary, const std::string& dir, int code, const std::string& user,
                        const std::string& password, int timeout_ms = 20000);
// The records one a line, indented, for a failure's message.
std::string show(const std::vector<std::string>& records);
// The bytes of each dump block in the log, read back from the hex columns.
std::vector<std::string> dumped_bytes(const std::string& log);
// The Base64 form of user:password as the Authorization line carries it.
std::string basic_credentials(const std::string& credentials);

}  // namespace e2e
