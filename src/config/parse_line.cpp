// The line grammar of ZEMORAL.INI: key, colon, value; a semicolon starts a
// comment; words are joined by one blank; keys are upper-cased.
#include "config/config.h"

#include <cstring>

// Splits one line into two bounded strings in a single pass, keeping nothing between calls.
// is_graph decides which bytes are text, and any other byte, even one above 0x7E, only separates
// words. parse_config_line steers by its state and passes accepted bytes to store, key bytes
// through upper first. It returns 1 for blank and comment lines too, so its caller tells a setting
// by a non-empty value.
bool is_graph(unsigned char c)
{
    return c >= 0x21 && c <= 0x7E;
}

namespace {

enum scan_state {
    BEFORE_KEY,    // 0
    IN_KEY_WORD,   // 1
    BETWEEN_KEYS,  // 2
    AFTER_COLON,   // 3
    IN_VALUE_WORD, // 4
    BETWEEN_VALUES // 5
};

char upper(unsigned char c)
{
    return static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
}

// Stores c at out[j] when there is room for it and the terminating NUL.
void store(char* out, int size, int& j, char c)
{
    // Excess characters are dropped silently, and the last byte stays as the caller cleared it.
    if (j < size - 1)
        out[j++] = c;
}

}  // namespace

int parse_config_line(const char* line, char* key, int key_size, char* value, int value_size)
{
    if (line == nullptr || key == nullptr || value == nullptr || key_size < 1 || value_size < 1)
        return 0;
    // store writes no terminator: these zeros end both strings.
    std::memset(key, 0, static_cast<std::size_t>(key_size));
    std::memset(value, 0, static_cast<std::size_t>(value_size));

    scan_state state = BEFORE_KEY;
    int j = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(line); *p != 0; p++) {
        unsigned char c = *p;
        // Tested before the state, so a semicolon ends a value too: "a;b" gives "a".
        if (c == ';')
            break;
        bool graph = is_graph(c);
        bool colon = c == ':';
        switch (state) {
        case BEFORE_KEY:
            if (colon)
                state = AFTER_COLON;
            else if (graph) {
                store(key, key_size, j, upper(c));
                state = IN_KEY_WORD;
            }
            break;
        case IN_KEY_WORD:
            if (colon)
                state = AFTER_COLON;
            else if (graph)
                store(key, key_size, j, upper(c));
            else
                state = BETWEEN_KEYS;
            break;
        case BETWEEN_KEYS:
            if (colon)
                state = AFTER_COLON;
            else if (graph) {
                // The blank waits for the next word, so "my  ip : x" gives "MY IP" without a
                // trailing blank.
                store(key, key_size, j, ' ');
                store(key, key_size, j, upper(c));
                state = IN_KEY_WORD;
            }
            break;
        case AFTER_COLON:
            if (graph) {
                j = 0;
                store(value, value_size, j, static_cast<char>(c));
                state = IN_VALUE_WORD;
            }
            break;
        case IN_VALUE_WORD:
            if (graph)
                store(value, value_size, j, static_cast<char>(c));
            else
                state = BETWEEN_VALUES;
            break;
        case BETWEEN_VALUES:
            if (graph) {
                store(value, value_size, j, ' ');
                store(value, value_size, j, static_cast<char>(c));
                state = IN_VALUE_WORD;
            }
            break;
        }
    }
    return 1;
}
