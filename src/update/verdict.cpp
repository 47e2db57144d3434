// The service's answer in the body of its reply: one code a line, a line for
// each host name of the update in the same order, the first word of each line
// the code. Pure functions over the kept body; the cycle logs what they find.
#include "update/update.h"

#include <cstring>

namespace {

const answer_code codes[] = {
    {"good", ANSWER_DONE, "the record is updated", "the record now points at"},
    {"nochg", ANSWER_DONE, "nothing changed, the record already held that address",
     "nothing changed, the record already pointed at"},
    {"badauth", ANSWER_STOP, "the user id or password was refused: check USERID and PASSWORD", nullptr},
    {"!donator", ANSWER_STOP,
     "the update asks for a feature that this account does not have: check MX, BACKMX and WILDCARD", nullptr},
    {"notfqdn", ANSWER_STOP, "the host name is not a fully qualified domain name: check HOSTNAME", nullptr},
    {"nohost", ANSWER_STOP, "the host name is not in this account: check HOSTNAME and USERID", nullptr},
    {"numhost", ANSWER_STOP, "too many host names in one update: name fewer in HOSTNAME", nullptr},
    {"abuse", ANSWER_STOP, "the service has blocked this host name for abuse: ask the service to unblock it",
     nullptr},
    {"badagent", ANSWER_STOP, "the service refuses this agent or its request: ask the service why", nullptr},
    {"dnserr", ANSWER_PAUSE, "the service's DNS failed, and it asks for a pause of 30 minutes", nullptr},
    {"911", ANSWER_PAUSE, "the service has a problem of its own, and asks for a pause of 30 minutes", nullptr},
};

// Blanks and control bytes separate words; a line feed also ends a line.
bool is_separator(char c)
{
    unsigned char u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7F;
}

bool is_address_char(char c, bool hex)
{
    return (c >= '0' && c <= '9') || c == '.' || c == ':' ||
           (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
}

// Whether the word reads as an IPv4 address (digits and dots) or an IPv6 one
// (hexadecimal digits, colons and dots, a colon among them), short enough to
// be either. Only its shape: the log shows it, nobody connects to it.
bool looks_like_address(const char* word, std::int32_t len)
{
    if (len < 2 || len >= ANSWER_ADDRESS_SIZE)
        return false;
    bool colon = std::memchr(word, ':', static_cast<std::size_t>(len)) != nullptr;
    bool dot = std::memchr(word, '.', static_cast<std::size_t>(len)) != nullptr;
    if (!colon && !dot)
        return false;
    for (std::int32_t i = 0; i < len; i++)
        if (!is_address_char(word[i], colon))
            return false;
    return true;
}

const answer_code* code_of_word(const char* word, std::int32_t len)
{
    std::size_t n = static_cast<std::size_t>(len);
    for (const answer_code& c : codes)
        if (std::strlen(c.word) == n && std::memcmp(c.word, word, n) == 0)
            return &c;
    return nullptr;
}

// The bounds of the next line at or after *at that holds a word, its first
// word at [*word, *word + *word_len); false when no such line is left.
bool next_line(const char* body, std::int32_t len, std::int32_t* at, std::int32_t* line_end, std::int32_t* word,
               std::int32_t* word_len)
{
    while (*at < len) {
        std::int32_t end = *at;
        while (end < len && body[end] != '\n')
            end++;
        std::int32_t w = *at;
        while (w < end && is_separator(body[w]))
            w++;
        std::int32_t we = w;
        while (we < end && !is_separator(body[we]))
            we++;
        *at = end < len ? end + 1 : end;
        if (we > w) {
            *line_end = end;
            *word = w;
            *word_len = we - w;
            return true;
        }
    }
    return false;
}

// The first word of the line after the code that looks like an address.
void read_address(const char* body, std::int32_t from, std::int32_t end, char* out)
{
    std::memset(out, 0, ANSWER_ADDRESS_SIZE);
    std::int32_t at = from;
    while (at < end) {
        while (at < end && is_separator(body[at]))
            at++;
        std::int32_t we = at;
        while (we < end && !is_separator(body[we]))
            we++;
        if (looks_like_address(body + at, we - at)) {
            std::memcpy(out, body + at, static_cast<std::size_t>(we - at));
            return;
        }
        at = we;
    }
}

}  // namespace

const answer_code* answer_code_of_body(const char* body, std::int32_t len)
{
    std::int32_t at = 0, end = 0, word = 0, word_len = 0;
    if (body == nullptr || !next_line(body, len, &at, &end, &word, &word_len))
        return nullptr;
    return code_of_word(body + word, word_len);
}

void read_answers(const char* body, std::int32_t len, host_answer* out, int count)
{
    std::int32_t at = 0;
    for (int i = 0; i < count; i++) {
        host_answer& a = out[i];
        a.code = nullptr;
        std::memset(a.address, 0, sizeof a.address);
        std::int32_t end = 0, word = 0, word_len = 0;
        if (body == nullptr || !next_line(body, len, &at, &end, &word, &word_len))
            continue;
        a.code = code_of_word(body + word, word_len);
        if (a.code != nullptr && a.code->kind == ANSWER_DONE)
            read_address(body, word + word_len, end, a.address);
    }
}
