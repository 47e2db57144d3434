// The pause that a reply's Retry-After asks for: a count of seconds, or an
// HTTP date in any of its three forms (the preferred one and the two obsolete
// ones that a recipient must still read). Pure: the time is given.
#include "update/update.h"

#include <cstdint>
#include <cstring>

namespace {

const char* const month_names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const day_names[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
const char* const long_day_names[] = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Exactly n digits at *p, read into *out; *p moves past them.
bool digits(const char** p, int n, int* out)
{
    int v = 0;
    for (int i = 0; i < n; i++) {
        if (!is_digit((*p)[i]))
            return false;
        v = v * 10 + ((*p)[i] - '0');
    }
    *p += n;
    *out = v;
    return true;
}

bool literal(const char** p, const char* text)
{
    std::size_t n = std::strlen(text);
    if (std::strncmp(*p, text, n) != 0)
        return false;
    *p += n;
    return true;
}

// One of names (count of them) at *p, case as written.
bool name_of(const char** p, const char* const* names, int count, int* index)
{
    for (int i = 0; i < count; i++)
        if (literal(p, names[i])) {
            *index = i;
            return true;
        }
    return false;
}

bool leap(int y)
{
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int days_in_month(int y, int m)
{
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 1 && leap(y) ? 29 : days[m];
}

// Days from 1970-01-01 to the civil date (month 0 to 11), proleptic Gregorian.
std::int64_t days_from_civil(int y, int m, int d)
{
    int mm = m + 1;
    y -= mm <= 2 ? 1 : 0;
    std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    std::int64_t yoe = y - era * 400;
    std::int64_t doy = (153 * (mm + (mm > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

struct civil_time {
    int year, month, day, hour, minute, second;
};

// "HH:MM:SS" into t.
bool clock_time(const char** p, civil_time& t)
{
    return digits(p, 2, &t.hour) && literal(p, ":") && digits(p, 2, &t.minute) && literal(p, ":") &&
           digits(p, 2, &t.second);
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
bool fixdate(const char* p, civil_time& t)
{
    int ignored = 0;
    return name_of(&p, day_names, 7, &ignored) && literal(&p, ", ") && digits(&p, 2, &t.day) &&
           literal(&p, " ") && name_of(&p, month_names, 12, &t.month) && literal(&p, " ") &&
           digits(&p, 4, &t.year) && literal(&p, " ") && clock_time(&p, t) && literal(&p, " GMT") && *p == '\0';
}

// "Sunday, 06-Nov-94 08:49:37 GMT": a two-digit year more than 50 years
// ahead of now is one of the century before.
bool rfc850_date(const char* p, civil_time& t, int now_year)
{
    int ignored = 0;
    if (!(name_of(&p, long_day_names, 7, &ignored) && literal(&p, ", ") && digits(&p, 2, &t.day) &&
          literal(&p, "-") && name_of(&p, month_names, 12, &t.month) && literal(&p, "-") &&
          digits(&p, 2, &t.year) && literal(&p, " ") && clock_time(&p, t) && literal(&p, " GMT") && *p == '\0'))
        return false;
    int century = now_year / 100 * 100;
    t.year += century;
    if (t.year > now_year + 50)
        t.year -= 100;
    return true;
}

// "Sun Nov  6 08:49:37 1994"
bool asctime_date(const char* p, civil_time& t)
{
    int ignored = 0;
    if (!(name_of(&p, day_names, 7, &ignored) && literal(&p, " ") && name_of(&p, month_names, 12, &t.month) &&
          literal(&p, " ")))
        return false;
    if (*p == ' ' && is_digit(p[1])) {
        p++;
        if (!digits(&p, 1, &t.day))
            return false;
    } else if (!digits(&p, 2, &t.day)) {
        return false;
    }
    return literal(&p, " ") && clock_time(&p, t) && literal(&p, " ") && digits(&p, 4, &t.year) && *p == '\0';
}

bool valid(const civil_time& t)
{
    return t.day >= 1 && t.day <= days_in_month(t.year, t.month) && t.hour <= 23 && t.minute <= 59 &&
           t.second <= 60;
}

std::int64_t seconds_of(const civil_time& t)
{
    return days_from_civil(t.year, t.month, t.day) * 86400 + t.hour * 3600 + t.minute * 60 + t.second;
}

// A year is close enough for the two-digit year's century; a clock outside
// the four-digit years is taken as their bound.
int year_of(std::int64_t now_s)
{
    std::int64_t year = 1970 + now_s / 31556952;
    return static_cast<int>(year < 1970 ? 1970 : year > 9999 ? 9999 : year);
}

}  // namespace

std::int64_t retry_after_seconds(const char* value, std::int64_t now_s)
{
    if (value == nullptr || value[0] == '\0')
        return -1;
    if (is_digit(value[0])) {
        std::int64_t s = 0;
        for (const char* p = value; *p != '\0'; p++) {
            if (!is_digit(*p))
                return -1;
            // A count past a day is cut to a day anyway: never an overflow.
            if (s < RETRY_AFTER_MAX_S)
                s = s * 10 + (*p - '0');
        }
        return s;
    }
    civil_time t{};
    if (!fixdate(value, t) && !rfc850_date(value, t, year_of(now_s)) && !asctime_date(value, t))
        return -1;
    if (!valid(t))
        return -1;
    std::int64_t at = seconds_of(t);
    if (at <= now_s)
        return 0;
    // A clock far in the past: the distance saturates instead of overflowing.
    return now_s < at - INT64_MAX / 2 ? INT64_MAX / 2 : at - now_s;
}
