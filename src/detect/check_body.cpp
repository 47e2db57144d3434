// The address in a check service's answer: the first literal of the asked
// version, read strictly, in a body that may say anything around it.
#include "detect/detect.h"

namespace {

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

bool is_alnum(char c)
{
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A character that glues its neighbours into one token: an address must be
// a whole token, or a part of something else could pass for one
// ("cafe:2001:db8::1", "::ffff:203.0.113.7" asked for IPv4, "1.2.3.4.5").
bool in_token(char c)
{
    return is_alnum(c) || c == ':' || c == '.';
}

// The token [start, end) as a whole address; one trailing dot (a
// sentence's end) is not part of it.
int parse_token(int version, const char* body, int start, int end, unsigned char* out)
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
        if (!in_token(body[i])) {
            i++;
            continue;
        }
        int start = i;
        while (i < len && in_token(body[i]))
            i++;
        if (parse_token(version, body, start, i, out))
            return 1;
    }
    return 0;
}
