// The top of the house: main's start-up, update cycle and termination, and the interrupt handler.
// The state record they drive is in state/state.h.
#pragma once

#include "schedule/schedule.h"
#include "state/state.h"

#include <cstdint>
#include <ctime>

// ---- cycle.cpp: start-up, update cycle, termination -----------------------

constexpr std::uint32_t MS_PER_HOUR = 3600000;

// The first record of every run, and the first line of --version and --help.
constexpr char AGENT_BANNER[] = "Tavelmore 12 Zemoral Agent, version 1.1";

int start_agent();    // steps up to the Monitor Thread; 0, or the exit code
// The stack's start, and the Monitor Thread's: 1, or 0 after the level-0 line
// that says why (a start and --dry-run fail alike).
int start_network();
int start_monitor_thread();
void sleep_hours(std::int32_t hours);
void sleep_ms(std::uint64_t ms);  // in control.DosSleep steps of at most 2^32 - 1 ms
// Cycles until running is cleared, or the service refuses the update for good;
// each update's verdict in agent.cycle_verdict.
void update_cycle();
// Waits for the Monitor Thread, closes the log; the exit code of the latest verdict.
int end_agent();

// ---- dry_run.cpp: --dry-run ---------------------------------------------------

// Reads the configuration and detects the addresses as a start would, then
// prints the URL and the request instead of sending them; no log file. The
// exit code: 0, or 8 after the level-0 line of the fault.
int dry_run();

// ---- arguments.cpp: the command line -----------------------------------------

constexpr int ARGUMENTS_RUN = -1;      // run the agent
constexpr int ARGUMENTS_DRY_RUN = -2;  // --dry-run: show the request, send nothing
// ARGUMENTS_RUN or ARGUMENTS_DRY_RUN (with --config FILE in agent.config_path
// where given); else the exit code once answered.
int read_arguments(int argc, char** argv);

// ---- interrupt.cpp: the five signals ----------------------------------------

void interrupt_handler(int sig);
// Main ends the process with code, unless a signal's handler has begun: that
// one then ends it with 8, its two lines in the log or, once it is closed, on
// the console.
void end_process(int code);
