// Configuration: reading ZEMORAL.INI into the agent state, the table of its
// settings, its line grammar, and reading numbers from text without overflow.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>

// ---- read_config.cpp ------------------------------------------------------

constexpr int CONFIG_LINE_SIZE = 256;
constexpr int CONFIG_KEY_SIZE = 64;
constexpr int CONFIG_VALUE_SIZE = 128;

int read_config();  // 1: loaded and complete; 0 after logging why

// ---- settings.cpp: one row per key -------------------------------------------

enum setting_kind {
    SETTING_TEXT,           // text, cut to its field
    SETTING_NUMBER,         // leading decimal integer
    SETTING_SHARED_NUMBER,  // the same, in a field that other threads read
};

struct setting {
    const char* key;  // as matched, after the upper-casing
    setting_kind kind;
    char* text = nullptr;  // SETTING_TEXT: the field and its size
    int size = 0;
    std::int32_t* number = nullptr;               // SETTING_NUMBER
    std::atomic<std::int32_t>* shared = nullptr;  // SETTING_SHARED_NUMBER
    const char* start_text = nullptr;  // text's starting value; none: read_config leaves it
    std::int32_t start_number = 0;     // a number's starting value
    const char* label;                 // the listing line: "   label: value unit"
    const char* unit = "";
    bool masked = false;               // listed as eight asterisks, whatever it holds
    const char* query = nullptr;       // key in the update's query, or none
};

extern const setting settings[];
extern const int SETTING_COUNT;

// Every setting's starting value, in the order of the table.
void set_starting_settings();
const setting* find_setting(const char* key);  // none for a key not in the table
void store_setting(const setting& s, const char* value);
void write_setting_line(std::FILE* f, const setting& s);  // its listing line

// A field of the update's query: its key and the value it carries.
struct query_field {
    const char* key;
    const char* value;
};
constexpr int QUERY_FIELDS_ROOM = 16;  // more than the table's rows
// The query's fields in their order, present or not; their number, at most room.
int query_fields(query_field* out, int room);

// ---- parse_line.cpp ---------------------------------------------------------

int parse_config_line(const char* line, char* key, int key_size, char* value, int value_size);
bool is_graph(unsigned char c);  // 0x21 to 0x7E

// ---- numbers.cpp ----------------------------------------------------------
// Leading blanks, an optional sign, then digits up to the first other
// character; no digits give 0, and a value beyond 32 bits saturates.

std::int32_t read_decimal(const char* text);
std::int32_t read_hex(const char* text);  // an optional 0x prefix too
