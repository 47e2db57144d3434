// The settings table: every key of ZEMORAL.INI in one row, which drives the
// starting values, the key matching, the listing and the update's query.
#include "config/config.h"

#include "state/state.h"
#include "diag/diag.h"

#include <cstring>

namespace {

// Clears the whole field, then copies at most size - 1 characters.
void store_text(char* field, int size, const char* text)
{
    std::memset(field, 0, static_cast<std::size_t>(size));
    std::strncpy(field, text, static_cast<std::size_t>(size - 1));
}

}  // namespace

// The order of the rows is the order of the key matching, the listing and the
// query. USERID and PASSWORD have no starting value of read_config's: they
// are empty from process start.
const setting settings[] = {
    {.key = "USERID", .kind = SETTING_TEXT, .text = agent.userid, .size = sizeof agent.userid,
     .start_text = nullptr, .label = "Userid"},
    {.key = "PASSWORD", .kind = SETTING_TEXT, .text = agent.password, .size = sizeof agent.password,
     .start_text = nullptr, .label = "Password", .masked = true},
    {.key = "HOSTNAME", .kind = SETTING_TEXT, .text = agent.hostname, .size = sizeof agent.hostname,
     .start_text = "", .label = "Hostname", .query = "hostname"},
    {.key = "TLD", .kind = SETTING_TEXT, .text = agent.tld, .size = sizeof agent.tld, .start_text = "",
     .label = "Tld", .query = "tld"},
    {.key = "MYIP", .kind = SETTING_TEXT, .text = agent.myip, .size = sizeof agent.myip, .start_text = "1.1.1.1",
     .label = "Myip", .query = "myip"},
    {.key = "MX", .kind = SETTING_TEXT, .text = agent.mx, .size = sizeof agent.mx, .start_text = "",
     .label = "Mx", .query = "mx"},
    {.key = "BACKMX", .kind = SETTING_TEXT, .text = agent.backmx, .size = sizeof agent.backmx,
     .start_text = "NO", .label = "Backmx", .query = "backmx"},
    {.key = "WILDCARD", .kind = SETTING_TEXT, .text = agent.wildcard, .size = sizeof agent.wildcard,
     .start_text = "OFF", .label = "Wildcard", .query = "wildcard"},
    {.key = "PERIOD", .kind = SETTING_NUMBER, .number = &agent.period_hours, .start_number = 6,
     .label = "Period", .unit = " hours"},
    {.key = "VERBOSE", .kind = SETTING_SHARED_NUMBER, .shared = &agent.verbose, .start_number = 0,
     .label = "Verbose"},
    {.key = "DETECT4", .kind = SETTING_TEXT, .text = agent.detect4, .size = sizeof agent.detect4,
     .start_text = "", .label = "Detect4", .detection = true, .source = &agent.source[FAMILY_IPV4]},
    {.key = "DETECT6", .kind = SETTING_TEXT, .text = agent.detect6, .size = sizeof agent.detect6,
     .start_text = "", .label = "Detect6", .detection = true, .source = &agent.source[FAMILY_IPV6]},
    {.key = "CHECK", .kind = SETTING_NUMBER, .number = &agent.check_minutes, .start_number = 5, .label = "Check",
     .unit = " minutes", .detection = true, .at_least_one = true},
    {.key = "REFRESH", .kind = SETTING_NUMBER, .number = &agent.refresh_days, .start_number = 25,
     .label = "Refresh", .unit = " days", .detection = true, .at_least_one = true},
    {.key = "SERVICE", .kind = SETTING_TEXT, .text = agent.service_url, .size = sizeof agent.service_url,
     .start_text = "", .label = "Service", .service = true},
};

const int SETTING_COUNT = sizeof settings / sizeof settings[0];

void set_starting_settings()
{
    for (const setting& s : settings) {
        if (s.kind == SETTING_TEXT && s.start_text != nullptr)
            store_text(s.text, s.size, s.start_text);
        else if (s.kind == SETTING_NUMBER)
            *s.number = s.start_number;
        else if (s.kind == SETTING_SHARED_NUMBER)
            s.shared->store(s.start_number);
    }
    read_sources();
    set_update_service();
}

const setting* find_setting(const char* key)
{
    for (const setting& s : settings)
        if (std::strcmp(key, s.key) == 0)
            return &s;
    return nullptr;
}

namespace {

// The edits that make a into b: a character added, dropped or changed, or two
// neighbours swapped (the commonest slip of all), each counting one.
int edit_distance(const char* a, const char* b)
{
    constexpr int ROOM = CONFIG_KEY_SIZE;
    int la = static_cast<int>(strnlen(a, ROOM - 1));
    int lb = static_cast<int>(strnlen(b, ROOM - 1));
    static_assert(ROOM * ROOM * sizeof(int) <= 16384, "the table stays small");
    int d[ROOM][ROOM];
    for (int i = 0; i <= la; i++)
        d[i][0] = i;
    for (int j = 0; j <= lb; j++)
        d[0][j] = j;
    for (int i = 1; i <= la; i++) {
        for (int j = 1; j <= lb; j++) {
            int best = d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
            if (d[i - 1][j] + 1 < best)
                best = d[i - 1][j] + 1;
            if (d[i][j - 1] + 1 < best)
                best = d[i][j - 1] + 1;
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1] && d[i - 2][j - 2] + 1 < best)
                best = d[i - 2][j - 2] + 1;
            d[i][j] = best;
        }
    }
    return d[la][lb];
}

}  // namespace

const setting* nearest_setting(const char* key)
{
    const setting* nearest = nullptr;
    int nearest_distance = 0;
    for (const setting& s : settings) {
        // One slip in a short key, two in a long one: more would suggest any key.
        int allowed = std::strlen(s.key) >= 6 ? 2 : 1;
        int distance = edit_distance(key, s.key);
        if (distance <= allowed && (nearest == nullptr || distance < nearest_distance)) {
            nearest = &s;
            nearest_distance = distance;
        }
    }
    return nearest;
}

void store_setting(const setting& s, const char* value)
{
    if (s.kind == SETTING_TEXT)
        store_text(s.text, s.size, value);
    else if (s.kind == SETTING_NUMBER)
        *s.number = read_decimal(value);
    else
        s.shared->store(read_decimal(value));
}

void write_setting_line(std::FILE* f, const setting& s)
{
    if (s.kind == SETTING_TEXT && (s.source != nullptr || s.service)) {
        // A URL's user info is refused after the listing: its password must not reach the log first.
        char shown[TEXT_FIELD_SIZE + 8];
        mask_user_info(s.text, shown, sizeof shown);
        std::fprintf(f, "   %s: %s%s\n", s.label, shown, s.unit);
    } else if (s.kind == SETTING_TEXT)
        std::fprintf(f, "   %s: %s%s\n", s.label, s.masked ? "********" : s.text, s.unit);
    else
        std::fprintf(f, "   %s: %d%s\n", s.label, s.kind == SETTING_NUMBER ? *s.number : s.shared->load(), s.unit);
}

namespace {

// Why a value may not stand, or none.
const char* fault_of(const setting& s)
{
    if (s.source != nullptr)
        return s.source->fault;
    if (s.service && is_graph(static_cast<unsigned char>(s.text[0])))
        return service_fault(s.text);
    if (s.at_least_one && *s.number < 1)
        return "it must be a number of at least 1";
    return nullptr;
}

// The key as the lines about its value name it: in lower case.
void lower_key(const char* key, char* name, int size)
{
    std::memset(name, 0, static_cast<std::size_t>(size));
    for (int i = 0; key[i] != '\0' && i < size - 1; i++)
        name[i] = static_cast<char>(key[i] >= 'A' && key[i] <= 'Z' ? key[i] - 'A' + 'a' : key[i]);
}

}  // namespace

int check_settings()
{
    for (const setting& s : settings) {
        const char* why = fault_of(s);
        if (why == nullptr)
            continue;
        char name[CONFIG_KEY_SIZE];
        lower_key(s.key, name, sizeof name);
        char msg[LOG_MSG_SIZE + CONFIG_PATH_SIZE + TEXT_FIELD_SIZE];
        if (s.service) {
            // The value is named too: a URL is easily mistyped. Never its password.
            char shown[TEXT_FIELD_SIZE + 8];
            mask_user_info(s.text, shown, sizeof shown);
            std::snprintf(msg, sizeof msg, "*** ERROR - Bad \"%s\" in \"%s\" file: \"%s\": %s.", name,
                          agent.config_path, shown, why);
        } else {
            std::snprintf(msg, sizeof msg, "*** ERROR - Bad \"%s\" in \"%s\" file: %s.", name, agent.config_path,
                          why);
        }
        log_message(0, msg);
        return 0;
    }
    set_update_service();
    return 1;
}

int query_fields(query_field* out, int room)
{
    int n = 0;
    for (const setting& s : settings)
        if (s.query != nullptr && s.kind == SETTING_TEXT && n < room)
            out[n++] = {s.query, s.text};
    return n;
}
