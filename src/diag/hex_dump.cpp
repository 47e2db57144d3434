// Hex dumps of traffic into the log file: offset, sixteen byte values and the
// same bytes as characters on each row, between two rule lines.
#include "diag/diag.h"

#include "agent/state.h"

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

void hex_dump(const void* data, int count)
{
    if (agent.verbose.load() < 2)
        return;
    lock_hold hold(log_lock);
    std::FILE* f = agent.log_file.load();
    if (f == nullptr)
        return;
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::fprintf(f, "%s", rule);
    for (int offset = 0; offset < count; offset += 16) {
        dump_row(f, bytes, count, offset);
        if (offset > 0x7FFFFFFF - 16)
            break;
    }
    std::fprintf(f, "%s\n", rule);
    flush_log(f);
}
