// The address in a check service's answer: the first literal of the asked
// version, read strictly, in a body that may say anything around it.
#include "detect/detect.h"

namespace {

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

bool is_hex(char c)
{
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_alnum(char c)
{
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A character that may stand in an address of the version.
bool in_literal(int version, char c)
{
    return version == 4 ? is_digit(c) || c == '.' : is_hex(c) || c == ':' || c == '.';
}

// The run [start, end) as a whole address; one trailing dot (a sentence's
// end) is not part of it.
int parse_run(int version, const char* body, int start, int end, unsigned char* out)
{
    if (end - start >= 2 && body[end - 1] == '.' && body[end - 2] != '.')
        end--;
    if (end - start >= ADDRESS_TEXT_SIZE)
        return 0;
    return version == 4 ? parse_ipv4_text(body + start, end - start, out)
                        : parse_ipv6_text(body + start, end - start, out);
}

}  // namespace

int parse_check_body(int version, const char* body, int len, unsigned char* out)
{
    if (body == nullptr || (version != 4 && version != 6))
        return 0;
    int i = 0;
    while (i < len) {
        if (!in_literal(version, body[i])) {
            i++;
            continue;
        }
        int start = i;
        while (i < len && in_literal(version, body[i]))
            i++;
        int end = i;
        // A run glued to a word is part of that word ("v1.2.3.4", "1.2.3.4th")...
        bool left_word = start > 0 && is_alnum(body[start - 1]);
        bool right_word = end < len && is_alnum(body[end]);
        if (right_word)
            continue;
        if (!left_word && parse_run(version, body, start, end, out))
            return 1;
        // ...but a label may be glued to an IPv6 address by its colon
        // ("addr:2001:db8::1"): then the address begins after that colon.
        // Where the label ends in a hex digit ("IPv6:...") the two cannot be
        // told apart, and no address is better than a wrong one.
        if (version == 6 && left_word && end - start >= 2 && body[start] == ':' && body[start + 1] != ':' &&
            parse_run(version, body, start + 1, end, out))
            return 1;
    }
    return 0;
}
