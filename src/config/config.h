// Configuration: reading ZEMORAL.INI into the agent state, its line grammar,
// and reading numbers from text without overflow.
#pragma once

#include <cstdint>

// ---- read_config.cpp ------------------------------------------------------

constexpr int CONFIG_LINE_SIZE = 256;
constexpr int CONFIG_KEY_SIZE = 64;
constexpr int CONFIG_VALUE_SIZE = 128;

int read_config();  // 1: loaded and complete; 0 after logging why

// ---- parse_line.cpp ---------------------------------------------------------

int parse_config_line(const char* line, char* key, int key_size, char* value, int value_size);
bool is_graph(unsigned char c);  // 0x21 to 0x7E

// ---- numbers.cpp ----------------------------------------------------------
// Leading blanks, an optional sign, then digits up to the first other
// character; no digits give 0, and a value beyond 32 bits saturates.

std::int32_t read_decimal(const char* text);
std::int32_t read_hex(const char* text);  // an optional 0x prefix too
