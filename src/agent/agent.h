// Agent control: the start-up, update cycle and termination of main, and the
// interrupt handler. The state record they drive is in agent/state.h.
#pragma once

#include "agent/state.h"

#include <cstdint>

// ---- cycle.cpp: start-up, update cycle, termination -----------------------

constexpr int MONITOR_STACK_SIZE = 32678;
// The longest target that the configuration admits is 580 characters.
constexpr int REQUEST_TARGET_SIZE = 1024;
constexpr std::uint32_t MS_PER_HOUR = 3600000;

int start_agent();    // steps up to the Monitor Thread; 0, or the exit code
void build_request_target(char* target, int size);
void sleep_hours(std::int32_t hours);
// Keeps the status that ended a cycle, and logs it when it is not 2xx.
void report_cycle(std::int32_t status);
bool cycle_succeeded();  // the latest cycle ended with a status from 200 to 299
void update_cycle();  // cycles until running is cleared
// Waits for the Monitor Thread, closes the log; 0 after a good cycle, else 8.
int end_agent();

// ---- arguments.cpp: the command line -----------------------------------------

// -1: no arguments, run the agent; else the exit code once answered.
int read_arguments(int argc, char** argv);

// ---- interrupt.cpp: the five signals ----------------------------------------

void interrupt_handler(int sig);
// Main and the interrupt handler may set out to end the process at the same
// moment; the first to claim the end finishes it, the other waits for it.
void claim_termination();
