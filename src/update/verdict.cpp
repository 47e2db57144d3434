// The service's answer in the body of its reply: one code a line, a line for
// each host name of the update in the same order, the first word of each line
// the code. Pure functions over the kept body; the cycle logs what they find.
#include "update/update.h"

#include <cstring>

namespace {

const answer_code codes[] = {
    {"good", VERDICT_DONE, "the record is updated", "the record now points at"},
    {"nochg", VERDICT_DONE, "nothing changed, the record already held that address",
     "nothing changed, the record already pointed at"},
    {"badauth", VERDICT_STOPPED, "the user id or password was refused: check USERID and PASSWORD", nullptr},
    {"!donator", VERDICT_STOPPED,
     "the update asks for a feature that this account does not have: check MX, BACKMX and WILDCARD", nullptr},
    {"notfqdn", VERDICT_STOPPED, "the host name is not a fully qualified domain name: check HOSTNAME", nullptr},
    {"nohost", VERDICT_STOPPED, "the host name is not in this account: check HOSTNAME and USERID", nullptr},
    {"numhost", VERDICT_STOPPED, "too many host names in one update: name fewer in HOSTNAME", nullptr},
    {"abuse", VERDICT_STOPPED, "the service has blocked this host name for abuse: ask the service to unblock it",
     nullptr},
    {"badagent", VERDICT_STOPPED, "the service refuses this agent or its request: ask the service why", nullptr},
    {"dnserr", VERDICT_PAUSED, "the service's DNS failed, and it asks for a pause of 30 minutes", nullptr},
    {"911", VERDICT_PAUSED, "the service has a problem of its own, and asks for a pause of 30 minutes", nullptr},
    {"badsys", VERDICT_STOPPED,
     "the service does not take this kind of update: check that SERVICE is its update path", nullptr},
    {"!yours", VERDICT_STOPPED, "the host name belongs to another account: check HOSTNAME and USERID", nullptr},
    {"!active", VERDICT_STOPPED, "the host name is not active at the service: activate it there, or check HOSTNAME",
     nullptr},
    // Two words: the code names the kind of record that the update conflicts with.
    {"conflict A", VERDICT_STOPPED,
     "the host name holds another record that conflicts with an IPv4 (A) record: mend its records at the service",
     nullptr},
    {"conflict AAAA", VERDICT_STOPPED,
     "the host name holds another record that conflicts with an IPv6 (AAAA) record: mend its records at the "
     "service",
     nullptr},
};

// "good 127.0.0.1" for an update that did not send 127.0.0.1: no update took
// place; it is how the service says that it ignored a refused agent.
const answer_code ignored = {
    "good 127.0.0.1", VERDICT_STOPPED,
    "the service ignored the update, which is its sign of an agent it refuses: ask the service why", nullptr};
const char ignored_address[] = "127.0.0.1";

// Blanks and control bytes separate words; a line feed also ends a line.
bool is_separator(char c)
{
    unsigned char u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7F;
}

bool is_address_char(char c, bool hex)
{
    return (c >= '0' && c <= '9') || c == '.' || c == ':' || (hex && hex_digit_value(c) >= 0);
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

// The bounds of the next word in [*at, end): false when none is left.
bool next_word(const char* body, std::int32_t end, std::int32_t* at, std::int32_t* word_end)
{
    while (*at < end && is_separator(body[*at]))
        (*at)++;
    std::int32_t we = *at;
    while (we < end && !is_separator(body[we]))
        we++;
    *word_end = we;
    return we > *at;
}

bool word_is(const char* word, std::int32_t len, const char* text, std::size_t text_len)
{
    return text_len == static_cast<std::size_t>(len) && std::memcmp(word, text, text_len) == 0;
}

// The code that the line's first word (and for a code of two words, its
// second) spells; *code_end is where the code ends in the line.
const answer_code* code_of_line(const char* body, std::int32_t word, std::int32_t len, std::int32_t line_end,
                                std::int32_t* code_end)
{
    for (const answer_code& c : codes) {
        const char* blank = std::strchr(c.word, ' ');
        std::size_t head = blank == nullptr ? std::strlen(c.word) : static_cast<std::size_t>(blank - c.word);
        if (!word_is(body + word, len, c.word, head))
            continue;
        *code_end = word + len;
        if (blank == nullptr)
            return &c;
        std::int32_t second = word + len, second_end = 0;
        if (next_word(body, line_end, &second, &second_end) &&
            word_is(body + second, second_end - second, blank + 1, std::strlen(blank + 1))) {
            *code_end = second_end;
            return &c;
        }
    }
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

// The first word of the line after the code that looks like an address, or
// like two joined by a comma (an IPv4 and an IPv6 one updated together).
void read_address(const char* body, std::int32_t from, std::int32_t end, host_answer& a)
{
    std::int32_t at = from, we = 0;
    while (next_word(body, end, &at, &we)) {
        const char* comma = static_cast<const char*>(std::memchr(body + at, ',', static_cast<std::size_t>(we - at)));
        std::int32_t first = comma == nullptr ? we - at : static_cast<std::int32_t>(comma - (body + at));
        std::int32_t second = comma == nullptr ? 0 : we - at - first - 1;
        if (looks_like_address(body + at, first) && (comma == nullptr || looks_like_address(comma + 1, second))) {
            std::memcpy(a.address, body + at, static_cast<std::size_t>(first));
            if (comma != nullptr)
                std::memcpy(a.second, comma + 1, static_cast<std::size_t>(second));
            return;
        }
        at = we;
    }
}

// Whether address is one of the comma-separated addresses of sent.
bool was_sent(const char* sent, const char* address)
{
    std::size_t n = std::strlen(address);
    for (const char* p = sent; p != nullptr && *p != '\0';) {
        const char* comma = std::strchr(p, ',');
        std::size_t len = comma == nullptr ? std::strlen(p) : static_cast<std::size_t>(comma - p);
        if (len == n && std::memcmp(p, address, n) == 0)
            return true;
        p = comma == nullptr ? nullptr : comma + 1;
    }
    return false;
}

}  // namespace

const answer_code* answer_code_of_body(const char* body, std::int32_t len)
{
    std::int32_t at = 0, end = 0, word = 0, word_len = 0;
    if (body == nullptr || !next_line(body, len, &at, &end, &word, &word_len))
        return nullptr;
    std::int32_t code_end = 0;
    return code_of_line(body, word, word_len, end, &code_end);
}

void read_answers(const char* body, std::int32_t len, host_answer* out, int count, const char* sent)
{
    std::int32_t at = 0;
    for (int i = 0; i < count; i++) {
        host_answer& a = out[i];
        a.code = nullptr;
        std::memset(a.address, 0, sizeof a.address);
        std::memset(a.second, 0, sizeof a.second);
        std::int32_t end = 0, word = 0, word_len = 0, code_end = 0;
        if (body == nullptr || !next_line(body, len, &at, &end, &word, &word_len))
            continue;
        a.code = code_of_line(body, word, word_len, end, &code_end);
        if (a.code == nullptr || a.code->kind != VERDICT_DONE)
            continue;
        read_address(body, code_end, end, a);
        if (std::strcmp(a.code->word, "good") == 0 && a.second[0] == '\0' &&
            std::strcmp(a.address, ignored_address) == 0 && !was_sent(sent, ignored_address)) {
            a.code = &ignored;
            std::memset(a.address, 0, sizeof a.address);
        }
    }
}
