// IPv4 and IPv6 addresses as text: read strictly, as the C library's
// inet_pton reads them, and written in the usual short form. Pure text work,
// no call of the C library's: the stack's records and the configuration's
// values go through the same converters.
#include "platform/platform.h"

#include <cstdio>
#include <cstring>

int hex_digit_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

int parse_ipv4_text(const char* text, int len, unsigned char out[4])
{
    unsigned char bytes[4] = {};
    int part = 0;
    int digits = 0;
    int value = 0;
    for (int i = 0; i < len; i++) {
        char c = text[i];
        if (c >= '0' && c <= '9') {
            if (digits > 0 && value == 0)  // a leading zero: "01" is not a part
                return 0;
            value = value * 10 + (c - '0');
            if (++digits > 3 || value > 255)
                return 0;
        } else if (c == '.' && digits > 0 && part < 3) {
            bytes[part++] = static_cast<unsigned char>(value);
            digits = 0;
            value = 0;
        } else {
            return 0;
        }
    }
    if (part != 3 || digits == 0)
        return 0;
    bytes[3] = static_cast<unsigned char>(value);
    std::memcpy(out, bytes, 4);
    return 1;
}

int parse_ipv6_text(const char* text, int len, unsigned char out[16])
{
    unsigned char bytes[16] = {};
    int at = 0;        // next byte of bytes to fill
    int gap = -1;      // where "::" stands, in bytes
    int i = 0;
    if (len >= 1 && text[0] == ':') {  // only "::" may begin the text
        if (len < 2 || text[1] != ':')
            return 0;
        gap = 0;
        i = 2;
        if (i == len) {
            std::memcpy(out, bytes, 16);
            return 1;
        }
    }
    for (;;) {
        // One group: up to four hex digits, or a dotted IPv4 address that ends the text.
        int start = i;
        int value = 0;
        while (i < len && i - start < 5 && hex_digit_value(text[i]) >= 0)
            value = value * 16 + hex_digit_value(text[i++]);
        int digits = i - start;
        if (i < len && text[i] == '.') {
            if (at > 12 || !parse_ipv4_text(text + start, len - start, bytes + at))
                return 0;
            at += 4;
            break;
        }
        if (digits == 0 || digits > 4 || at > 14)
            return 0;
        bytes[at++] = static_cast<unsigned char>(value >> 8);
        bytes[at++] = static_cast<unsigned char>(value & 0xFF);
        if (i == len)
            break;
        if (text[i] != ':')
            return 0;
        i++;
        if (i < len && text[i] == ':') {
            if (gap >= 0)  // a second "::"
                return 0;
            gap = at;
            i++;
            if (i == len)
                break;
        } else if (i == len) {  // a single colon cannot end the text
            return 0;
        }
    }
    if (gap >= 0) {
        if (at == 16)  // "::" must stand for at least one group
            return 0;
        int tail = at - gap;
        std::memmove(bytes + 16 - tail, bytes + gap, static_cast<std::size_t>(tail));
        std::memset(bytes + gap, 0, static_cast<std::size_t>(16 - tail - gap));
    } else if (at != 16) {
        return 0;
    }
    std::memcpy(out, bytes, 16);
    return 1;
}

int format_address(int version, const unsigned char* bytes, char* out, int size)
{
    char text[ADDRESS_TEXT_SIZE];
    int len = 0;
    if (version == 4) {
        len = std::snprintf(text, sizeof text, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
    } else {
        unsigned words[8];
        for (int k = 0; k < 8; k++)
            words[k] = static_cast<unsigned>(bytes[2 * k] << 8 | bytes[2 * k + 1]);
        // The longest run of two or more zero groups, the first of equals, becomes "::".
        int best = -1, best_len = 0;
        for (int k = 0; k < 8;) {
            int run = 0;
            while (k + run < 8 && words[k + run] == 0)
                run++;
            if (run > best_len && run >= 2) {
                best = k;
                best_len = run;
            }
            k += run > 0 ? run : 1;
        }
        // An IPv4-compatible or IPv4-mapped address ends in dotted form.
        bool dotted = best == 0 && (best_len == 6 || (best_len == 5 && words[5] == 0xFFFF));
        for (int k = 0; k < 8; k++) {
            if (k == best) {
                len += std::snprintf(text + len, sizeof text - static_cast<std::size_t>(len), "::");
                k += best_len - 1;
                continue;
            }
            if (dotted && k == 6) {
                len += std::snprintf(text + len, sizeof text - static_cast<std::size_t>(len), "%s%u.%u.%u.%u",
                                     k == best + best_len ? "" : ":", bytes[12], bytes[13], bytes[14], bytes[15]);
                break;
            }
            bool after_gap = best >= 0 && k == best + best_len;
            len += std::snprintf(text + len, sizeof text - static_cast<std::size_t>(len), "%s%x",
                                 k == 0 || after_gap ? "" : ":", words[k]);
        }
    }
    if (len < 0 || len >= size)
        return 0;
    std::memcpy(out, text, static_cast<std::size_t>(len) + 1);
    return 1;
}

int inet_pton6(const char* text, unsigned char* bytes)
{
    return parse_ipv6_text(text, static_cast<int>(std::strlen(text)), bytes);
}

void address_text(const host_address* address, char* text, int size)
{
    if (size <= 0)
        return;
    char buf[ADDRESS_TEXT_SIZE];
    if (!format_address(family_version(family_of_af(address->family)), address->bytes, buf, sizeof buf))
        buf[0] = '\0';
    std::snprintf(text, static_cast<std::size_t>(size), "%s", buf);
}
