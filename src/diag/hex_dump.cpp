// Hex dumps of traffic into the log file: offset, sixteen byte values and the
// same bytes as characters on each row, between two rule lines.
#include "diag/diag.h"

#include "state/state.h"

static const char rule[] =
    "-------------------------------------------------------------------------\n";

static void dump_row(std::FILE* f, const unsigned char* data, int count, int offset)
{
    std::fprintf(f, "%06X  ", static_cast<unsigned>(offset));
    for (int pos = 0; pos < 16; pos++) {
        int at = offset + pos;
        if (at >= count)
            std::fprintf(f, "   ");
        else if (pos == 7 && at + 1 < count)
            std::fprintf(f, "%02X-", data[at]);
        else
            std::fprintf(f, "%02X ", data[at]);
    }
    std::fprintf(f, " ");
    for (int pos = 0; pos < 16; pos++) {
        int at = offset + pos;
        if (at >= count)
            std::fprintf(f, " ");
        else if (data[at] < 0x20 || data[at] >= 0x80)
            std::fprintf(f, ".");
        else
            std::fprintf(f, "%c", data[at]);
    }
    std::fprintf(f, "  |\n");
}

// Rows written under one hold of the log lock: a signal's handler, which
// needs the lock, waits for a few kilobytes of a dump, never for all of it.
static constexpr int ROWS_PER_HOLD = 64;

void hex_dump(const void* data, int count)
{
    if (agent.verbose.load() < 2)
        return;
    const auto* bytes = static_cast<const unsigned char*>(data);
    int offset = 0;
    bool first = true;
    for (;;) {
        lock_hold hold(log_lock);
        // Once a signal's handler has begun (it may wait for this lock, and
        // a mutex promises it no turn) or has closed the log, the dump ends
        // at a row boundary, without its closing rule.
        std::FILE* f = agent.log_file.load();
        if (f == nullptr || agent.interrupted.load())
            return;
        if (first)
            std::fprintf(f, "%s", rule);
        first = false;
        for (int rows = 0; rows < ROWS_PER_HOLD && offset < count; rows++) {
            dump_row(f, bytes, count, offset);
            if (offset > 0x7FFFFFFF - 16)
                offset = count;
            else
                offset += 16;
        }
        if (offset >= count) {
            std::fprintf(f, "%s\n", rule);
            flush_log(f);
            return;
        }
    }
}
