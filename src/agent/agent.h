// Agent control: the start-up, update cycle and termination of main, and the
// interrupt handler. The state record they drive is in agent/state.h.
#pragma once

#include "agent/state.h"

#include <cstdint>

// ---- cycle.cpp: start-up, update cycle, termination -----------------------

constexpr int MONITOR_STACK_SIZE = 32678;
// The longest target that the request line takes: 1008 characters. The
// configuration's fields make a query of up to 565; the path has the rest.
constexpr int REQUEST_TARGET_SIZE = 1009;
constexpr std::uint32_t MS_PER_HOUR = 3600000;

int start_agent();    // steps up to the Monitor Thread; 0, or the exit code
// The path and the query of the configured fields; 0, and the target empty,
// when they do not fit in size.
int build_request_target(char* target, int size);
void sleep_hours(std::int32_t hours);
// Cycles until running is cleared, or the service refuses the update for good.
void update_cycle();
// Waits for the Monitor Thread, closes the log; the exit code of the latest cycle.
int end_agent();

// ---- outcome.cpp: what a cycle came to ------------------------------------------

// The exit code of a service that refuses the update until the configuration
// is mended: "not configured", which systemd's unit does not restart.
constexpr int EXIT_NOT_CONFIGURED = 6;

// Keeps the status that ended a cycle and what it came to: a status outside
// 200 to 299 is a failure, logged; a 2xx one is read by the service's answer
// in the kept body, each host's logged, when its first word is one of the codes.
void report_cycle(std::int32_t status);
// 0 after a cycle that was done, EXIT_NOT_CONFIGURED after one that stopped, else 8.
int cycle_exit_code();

// ---- arguments.cpp: the command line -----------------------------------------

// -1: no arguments, run the agent; else the exit code once answered.
int read_arguments(int argc, char** argv);

// ---- interrupt.cpp: the five signals ----------------------------------------

void interrupt_handler(int sig);
// Main ends the process with code, unless a signal's handler has begun: that
// one then ends it with 8, its two lines in the log or, once it is closed, on
// the console.
void end_process(int code);
