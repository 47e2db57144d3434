// Where each family's address comes from: DETECT4's and DETECT6's values read
// once into agent.source, so that the start-up check, the listing, the
// schedule and the detection all go by the same reading.
#include "config/config.h"

#include "state/state.h"

#include <cstring>

namespace {

// The length of word (lower case) where text begins with it in any case; 0 where it does not.
int word_at_start(const char* text, const char* word)
{
    int n = 0;
    for (; word[n] != '\0'; n++) {
        char c = text[n];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != word[n])
            return 0;
    }
    return n;
}

// text is word, in any case, and nothing more.
bool is_word(const char* text, const char* word)
{
    int n = word_at_start(text, word);
    return n > 0 && text[n] == '\0';
}

// A value "interface ::HOST-ID" (the word in any case, blanks, an IPv6
// address whose upper 64 bits are zero, not all zero): 1 with its 16 bytes in
// id; 0 for a value of another form; -1 with *why for a bad one.
int interface_host_id(const char* text, unsigned char* id, const char** why)
{
    int n = word_at_start(text, "interface");
    if (n == 0 || (text[n] != ' ' && text[n] != '\t'))
        return 0;
    while (text[n] == ' ' || text[n] == '\t')
        n++;
    int len = 0;
    while (is_graph(static_cast<unsigned char>(text[n + len])))
        len++;
    unsigned char bytes[16] = {};
    static const unsigned char zero[16] = {};
    *why = "its host identifier is not an IPv6 address";
    if (text[n + len] != '\0' || !parse_ipv6_text(text + n, len, bytes))
        return -1;
    *why = "its host identifier has bits in the upper 64, which the prefix takes";
    if (std::memcmp(bytes, zero, 8) != 0)
        return -1;
    *why = "its host identifier is all zero";
    if (std::memcmp(bytes + 8, zero + 8, 8) == 0)
        return -1;
    std::memcpy(id, bytes, 16);
    return 1;
}

// One family's value: "interface" (in any case), "interface ::HOST-ID"
// (DETECT6), "gateway" (DETECT4), a check service's URL, or empty.
address_source read_source(address_family family, const char* text)
{
    address_source s{};
    if (!is_graph(static_cast<unsigned char>(text[0])))
        return s;
    if (is_word(text, "gateway")) {
        s.kind = SOURCE_GATEWAY;
        if (family != FAMILY_IPV4)
            s.fault = "the gateway reports an IPv4 address only";
        return s;
    }
    const char* bad_id = "";
    int host_id = interface_host_id(text, s.host_id, &bad_id);
    if (host_id != 0) {
        s.kind = SOURCE_INTERFACE;
        s.has_host_id = host_id == 1;
        if (family == FAMILY_IPV4)
            s.fault = "a host identifier is for DETECT6 only";
        else if (host_id < 0)
            s.fault = bad_id;
        return s;
    }
    if (is_word(text, "interface")) {
        s.kind = SOURCE_INTERFACE;
        return s;
    }
    s.kind = SOURCE_CHECK;
    s.url = text;
    url_parts url;
    const char* why = "";
    if (!parse_url(text, &url, &why))
        s.fault = why;
    else
        s.fault = build_fault(url);
    return s;
}

}  // namespace

void read_sources()
{
    agent.source[FAMILY_IPV4] = read_source(FAMILY_IPV4, agent.detect4);
    agent.source[FAMILY_IPV6] = read_source(FAMILY_IPV6, agent.detect6);
}

bool detection_configured()
{
    return agent.source[FAMILY_IPV4].kind != SOURCE_NONE || agent.source[FAMILY_IPV6].kind != SOURCE_NONE;
}
