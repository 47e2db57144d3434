// Numbers from text, as the C library reads "%d" and "%x", but saturating
// where the library's behaviour is undefined.
#include "config/config.h"

#include <cstdint>

static bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

static int digit_value(char c, int base)
{
    int d = hex_digit_value(c);
    return d < base ? d : -1;
}

static std::int32_t read_number(const char* p, int base)
{
    while (is_space(*p))
        p++;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    if (base == 16 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && digit_value(p[2], 16) >= 0)
        p += 2;
    // Accumulate up to just past the 32-bit range, then saturate.
    constexpr std::int64_t limit = std::int64_t{INT32_MAX} + 1;
    std::int64_t value = 0;
    for (int d; (d = digit_value(*p, base)) >= 0; p++)
        if (value <= limit)
            value = value * base + d;
    if (negative)
        value = -value;
    if (value > INT32_MAX)
        return INT32_MAX;
    if (value < INT32_MIN)
        return INT32_MIN;
    return static_cast<std::int32_t>(value);
}

std::int32_t read_decimal(const char* text)
{
    return read_number(text, 10);
}

std::int32_t read_hex(const char* text)
{
    return read_number(text, 16);
}
