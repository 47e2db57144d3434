// A check service's URL: http://host[:port]/path, or https:// in a TLS
// build. Nothing else: user info would put a credential where the log shows
// it, and a fragment is never sent.
#include "config/config.h"

#include <cstdio>
#include <cstring>

namespace {

// The prefix must be given in lower case, since only text is folded. A text shorter than the
// prefix fails at its own terminator, so nothing past it is read.
bool starts_with_nocase(const char* text, const char* prefix)
{
    for (; *prefix != '\0'; text++, prefix++) {
        char c = *text;
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != *prefix)
            return false;
    }
    return true;
}

bool is_name_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

int fail(const char** why, const char* reason)
{
    *why = reason;
    return 0;
}

}  // namespace

// Works from left to right: scheme, authority, host, port, path. Each refusal returns before *out
// is written, so the caller's url_parts changes only on success. A caller that wants no reason
// passes a null why.
int parse_url(const char* text, url_parts* out, const char** why)
{
    const char* ignored;
    if (why == nullptr)
        why = &ignored;
    *why = "";
    // Zeroed because the host is copied below without a terminator; the length checks against
    // URL_HOST_SIZE go with this.
    url_parts url{};
    const char* p = text;
    if (starts_with_nocase(p, "http://")) {
        p += 7;
    } else if (starts_with_nocase(p, "https://")) {
        url.tls = true;
        p += 8;
    } else {
        return fail(why, "it does not begin with http:// or https://");
    }
    url.port = url.tls ? 443 : 80;

    const char* end = p;  // the authority ends at the path
    while (*end != '\0' && *end != '/')
        end++;
    // Only the authority is searched, so an @ in the path is allowed.
    if (std::memchr(p, '@', static_cast<std::size_t>(end - p)) != nullptr)
        return fail(why, "it holds user info");

    const char* host_end;
    if (*p == '[') {
        const char* close = static_cast<const char*>(std::memchr(p, ']', static_cast<std::size_t>(end - p)));
        unsigned char bytes[16];
        if (close == nullptr || close - p - 1 >= URL_HOST_SIZE ||
            !parse_ipv6_text(p + 1, static_cast<int>(close - p - 1), bytes))
            return fail(why, "its IPv6 address is not valid");
        url.ipv6_literal = true;
        std::memcpy(url.host, p + 1, static_cast<std::size_t>(close - p - 1));
        host_end = close + 1;
    } else {
        host_end = p;
        while (host_end < end && is_name_char(*host_end))
            host_end++;
        if (host_end == p || host_end - p >= URL_HOST_SIZE)
            return fail(why, "its host name is missing or not valid");
        std::memcpy(url.host, p, static_cast<std::size_t>(host_end - p));
    }

    if (host_end < end && *host_end == ':') {
        int port = 0;
        const char* d = host_end + 1;
        // The bound on port ends the loop before the number can overflow: 99999999 stops at 99999
        // with digits left, and is refused because d is not at end.
        for (; d < end && *d >= '0' && *d <= '9' && port <= 65535; d++)
            port = port * 10 + (*d - '0');
        if (d == host_end + 1 || d != end || port < 1 || port > 65535)
            return fail(why, "its port is not a number from 1 to 65535");
        url.port = port;
        url.port_named = true;
    } else if (host_end != end) {
        return fail(why, "its host name is missing or not valid");
    }

    // A URL that ends at its authority asks for the root; otherwise the path keeps its leading
    // slash and any query.
    const char* path = *end == '\0' ? "/" : end;
    std::size_t path_len = std::strlen(path);
    if (path_len >= sizeof url.path)
        return fail(why, "its path is too long");
    for (std::size_t i = 0; i < path_len; i++) {
        unsigned char c = static_cast<unsigned char>(path[i]);
        if (c == '#')
            return fail(why, "it holds a fragment");
        if (!is_graph(c))
            return fail(why, "its path holds a blank or a byte that is not printable");
    }
    std::memcpy(url.path, path, path_len + 1);
    *out = url;
    return 1;
}

void mask_user_info(const char* text, char* out, int size)
{
    // The whole text goes out first, so each early return below leaves a complete result. text is
    // read again later, so out must not overlap it.
    std::snprintf(out, static_cast<std::size_t>(size), "%s", text);
    const char* scheme_end = std::strstr(text, "://");
    if (scheme_end == nullptr)
        return;
    const char* authority = scheme_end + 3;
    const char* end = authority;
    while (*end != '\0' && *end != '/')
        end++;
    const char* at = nullptr;  // the last one: a password may hold an @ of its own
    for (const char* p = authority; p < end; p++)
        if (*p == '@')
            at = p;
    if (at == nullptr)
        return;
    const char* colon = static_cast<const char*>(std::memchr(authority, ':', static_cast<std::size_t>(at - authority)));
    if (colon == nullptr)
        return;
    std::snprintf(out, static_cast<std::size_t>(size), "%.*s********%s", static_cast<int>(colon + 1 - text), text, at);
}

const char* build_fault(const url_parts& url)
{
    return url.tls && !tls_setting ? "https:// needs the TLS build" : nullptr;
}
