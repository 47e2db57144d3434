// Diagnostics: the timestamped event log on file and console, and hex dumps of traffic.
// Also the control character trim and the records' local time.
#pragma once

#include <cstdint>
#include <cstdio>
#include "platform/locks.h"

// ---- log.cpp: the event log -----------------------------------------------

constexpr int LOG_MSG_SIZE = 256;      // messages are formatted into buffers this size
constexpr int CONSOLE_COPY_CUT = 53;   // characters of a message shown on the console
constexpr int LOG_COPY_CUT = 70;       // characters of a protocol line in its log message

// Guards every use of the log stream: records, dumps, the listing and the close.
// Recursive, so that a caller may hold it across several records.
extern recursive_mutex log_lock;

// A record: whole in the file; on the console its stamp and first 53
// characters, or, where standard output is the journal, the whole text after
// its priority (<3> an error, <4> a warning, <5> level 0, <6> level 1).
// The console is written after the log lock is let go; once a signal has
// come it gets a short bound, and what it does not take is dropped.
void log_message(int level, const char* text);
// The same record for the watchdog, which must never wait for the console:
// when standard output cannot take it at once, the file alone gets it.
void log_message_nowait(int level, const char* text);
// A level-0 record that is a warning, not an error: an update held or refused
// while the agent goes on. The journal files it at warning priority.
void log_warning(const char* text);
void rtrim_controls(char* s);
// A wall clock's second as local time in the records' own form (asctime's,
// without its line end: 24 characters), or question marks where it has none.
void local_time_text(std::int64_t at, char when[32]);
// The log copy of a protocol line: its first 255 bytes, trailing controls
// removed, cut to 70 characters.
void make_log_copy(char* copy, int size, const char* line);
// Under log_lock, after writing to the log file f: flushes it and has a
// failed write said once on the console (by the next record), again only
// after a write has succeeded.
void flush_log(std::FILE* f);
int open_log();    // opens ZEMORAL.LOG for appending; 1, or 0 with errno set
void close_log();  // closes it if open; log_file becomes none

// ---- hex_dump.cpp: traffic dumps ------------------------------------------

void hex_dump(const void* data, int count);
