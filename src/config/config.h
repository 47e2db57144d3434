// Configuration: ZEMORAL.INI read into the state record, by one table of its keys.
// Also its line grammar, the URLs it names, each family's address source, and
// numbers read from text without overflow.
#pragma once

#include "state/state.h"

#include <atomic>
#include <cstdint>
#include <cstdio>

// ---- read_config.cpp ------------------------------------------------------

constexpr int CONFIG_LINE_SIZE = 256;
constexpr int CONFIG_KEY_SIZE = 64;
constexpr int CONFIG_VALUE_SIZE = 128;
// The room a path takes in a message; a longer --config path is cut there.
constexpr int CONFIG_PATH_SIZE = 1024;
// Lines with an unknown key warned of one by one; past them, only their number.
constexpr int UNKNOWN_KEYS_KEPT = 16;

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
    bool detection = false;            // listed only when an address is detected
    const address_source* source = nullptr;  // DETECT4, DETECT6: what read_sources read the text into
    bool at_least_one = false;         // number: below 1 fails the start
    bool service = false;              // text: the update service's URL, listed only when set
};

extern const setting settings[];
extern const int SETTING_COUNT;

// Every setting's starting value, in the order of the table.
void set_starting_settings();
const setting* find_setting(const char* key);  // none for a key not in the table
// The known key that an unknown one is likely a slip of, or none.
const setting* nearest_setting(const char* key);
void store_setting(const setting& s, const char* value);
void write_setting_line(std::FILE* f, const setting& s);  // its listing line
// 1 when every setting's value is one it may hold (a source without a
// fault); else 0 after a level-0 line that names the first key that may not.
int check_settings();

// A field of the update's query: its key and the value it carries.
struct query_field {
    const char* key;
    const char* value;
};
constexpr int QUERY_FIELDS_ROOM = 16;  // more than the table's rows
// The query's fields in their order, present or not; their number, at most room.
int query_fields(query_field* out, int room);

// ---- sources.cpp: where each family's address comes from ----------------------

// agent.source from DETECT4 and DETECT6: the kind of each source, a check
// service's URL, another host's identifier, or why the value may not stand.
// Once the file is read (and with the starting values), before any reader.
void read_sources();
bool detection_configured();  // DETECT4 or DETECT6 names a source

// ---- url.cpp: a check service's URL -------------------------------------------

constexpr int URL_HOST_SIZE = 256;
constexpr int URL_PATH_SIZE = 256;

struct url_parts {
    bool tls;                  // https://
    char host[URL_HOST_SIZE];  // a name, a dotted IPv4 address, or an IPv6 address without its brackets
    bool ipv6_literal;         // the host was an IPv6 address in brackets
    int port;                  // 1 to 65535; 80, or 443 for https, when none is given
    char path[URL_PATH_SIZE];  // from its first slash, query included; "/" when none
    bool port_named;           // the URL gave its port
};

// http://host[:port]/path or https://...; no user info, no fragment, no blank.
// 1 with *out filled, or 0 with *why (when given) saying what is wrong.
int parse_url(const char* text, url_parts* out, const char** why);
// Why a URL that parsed cannot be reached by this build (https:// in a plain
// one), or nullptr when it can.
const char* build_fault(const url_parts& url);
// text with the password of its user info, if it holds one, as eight
// asterisks, cut to size.
void mask_user_info(const char* text, char* out, int size);

// ---- service.cpp: the update service SERVICE names ------------------------------

constexpr int SERVICE_PATH_LIMIT = 512;  // the longest path, as for the build's

// Why SERVICE's value cannot name the update service, or none.
const char* service_fault(const char* text);
// agent.service from SERVICE's value, already checked, or the build settings
// when it is empty.
void set_update_service();
// The URL of the update service and target, as the request goes; 0 when
// size cannot hold it.
int service_url_of(const char* target, char* out, int size);

// ---- parse_line.cpp ---------------------------------------------------------

int parse_config_line(const char* line, char* key, int key_size, char* value, int value_size);
bool is_graph(unsigned char c);  // 0x21 to 0x7E

// ---- numbers.cpp ----------------------------------------------------------
// Leading blanks, an optional sign, then digits up to the first other
// character; no digits give 0, and a value beyond 32 bits saturates.

std::int32_t read_decimal(const char* text);
std::int32_t read_hex(const char* text);  // an optional 0x prefix too
