// The parsers of address detection over any bytes: the kernel's routing
// messages, a check service's answer, a check URL, and address texts. Each
// is held to rules that do not come from its own code: the C library's
// reading and writing of addresses, a URL that reads back the same when
// written again, and a dump choice that only ever names a usable address.
//
// Input: byte 0 chooses the parser (0 to 3); the rest is its input.
#include "fuzz_common.h"

#include "config/config.h"
#include "detect/detect.h"
#include "platform/platform.h"

#include <arpa/inet.h>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

void check_netlink(const unsigned char* data, int len)
{
    // An exact copy, so that a read past the bytes given is caught.
    std::vector<unsigned char> buf(data, data + len);
    int pos = 0, last = -1;
    netlink_message m;
    while (next_netlink_message(buf.data(), len, &pos, &m)) {
        fuzz::check(pos > last && pos <= len, "the walk did not move forward within the buffer");
        last = pos;
        fuzz::check(m.body >= buf.data() + NL_HEADER_SIZE && m.body_len >= 0 && m.body + m.body_len <= buf.data() + len,
                    "a message's body lies outside the buffer");
        address_notice a;
        if (parse_address_message(m, &a))
            fuzz::check((a.version == 4 || a.version == 6) && a.index >= 0, "an address notice of no version");
        route_notice r;
        if (parse_route_message(m, &r))
            fuzz::check((r.version == 4 || r.version == 6) && r.oif >= 0 && r.table >= 0,
                        "a route notice of no version");
        int code = netlink_error_code(m);
        fuzz::check(code >= -1, "an error code below -1");
        netlink_attribute at;
        for (int apos = 0; next_netlink_attribute(m.body, m.body_len, &apos, &at);)
            fuzz::check(at.data >= m.body && at.len >= 0 && at.data + at.len <= m.body + m.body_len,
                        "an attribute lies outside its message");
    }
    for (int version : {4, 6}) {
        for (int index : {0, 1, 2}) {
            route_notice route{};
            route.version = version;
            address_notice best{}, nat{};
            choose_from_dump(version, buf.data(), len, index, route, &best, &nat);
            if (best.version != 0) {
                fuzz::check(best.version == version && best.index == index && is_public_address(version, best.address),
                            "the choice named an address that does not count");
                fuzz::check(version == 4 || (best.flags & (NL_F_TEMPORARY | NL_F_TENTATIVE | NL_F_DADFAILED |
                                                           NL_F_DEPRECATED | NL_F_OPTIMISTIC)) == 0,
                            "the choice named an unstable IPv6 address");
            }
            if (nat.version != 0)
                fuzz::check(version == 4 && is_private_ipv4(nat.address), "a NAT address that is not private");
        }
    }
}

bool glues(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == ':' || c == '.';
}

// Whether text stands in body with nothing glued to it: no letter, digit,
// colon or dot on either side, but for one full stop after it.
bool stands_whole(const std::string& body, const std::string& text)
{
    for (std::size_t at = body.find(text); at != std::string::npos; at = body.find(text, at + 1)) {
        std::size_t end = at + text.size();
        if (end < body.size() && body[end] == '.' && (end + 1 == body.size() || !glues(body[end + 1])))
            end++;
        if ((at == 0 || !glues(body[at - 1])) && (end == body.size() || !glues(body[end])))
            return true;
    }
    return false;
}

void check_body(const unsigned char* data, int len)
{
    std::vector<char> body(data, data + len);
    for (int version : {4, 6}) {
        unsigned char out[16];
        if (!parse_check_body(version, body.data(), len, out))
            continue;
        char text[ADDRESS_TEXT_SIZE];
        fuzz::check(format_address(version, out, text, sizeof text) == 1, "a found address cannot be written");
        unsigned char again[16];
        fuzz::check(::inet_pton(version == 4 ? AF_INET : AF_INET6, text, again) == 1 &&
                        std::memcmp(again, out, version == 4 ? 4 : 16) == 0,
                    "a found address does not read back", text);
        if (version == 4)  // dotted text has one form, so it stands in the body as found, a whole token
            fuzz::check(stands_whole(std::string(body.data(), body.size()), text),
                        "the IPv4 address found is not a whole token of the body", text);
    }
}

void check_url(const unsigned char* data, int len)
{
    std::string text(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len));
    url_parts u;
    const char* why = nullptr;
    if (!parse_url(text.c_str(), &u, &why)) {
        fuzz::check(why != nullptr && *why != '\0', "a refused URL without a reason");
        return;
    }
    fuzz::check(u.host[0] != '\0' && u.port >= 1 && u.port <= 65535 && u.path[0] == '/', "parts out of range",
                text);
    for (const char* p = u.path; *p != '\0'; p++)
        fuzz::check(is_graph(static_cast<unsigned char>(*p)) && *p != '#', "a path byte that may not stand", text);
    fuzz::check(std::strchr(u.host, '@') == nullptr, "user info in the host", text);
    // Written again, it reads back the same.
    std::string again = std::string(u.tls ? "https://" : "http://") + (u.ipv6_literal ? "[" : "") + u.host +
                        (u.ipv6_literal ? "]" : "") + ":" + std::to_string(u.port) + u.path;
    url_parts v;
    fuzz::check(parse_url(again.c_str(), &v, nullptr) == 1 && v.tls == u.tls && v.ipv6_literal == u.ipv6_literal &&
                    std::strcmp(v.host, u.host) == 0 && v.port == u.port && std::strcmp(v.path, u.path) == 0,
                "a URL written again reads differently", text + " / " + again);
}

void check_address_text(const unsigned char* data, int len)
{
    std::string text(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len));
    bool has_nul = text.find('\0') != std::string::npos;
    unsigned char ours[16], theirs[16];
    int r4 = parse_ipv4_text(text.data(), len, ours);
    if (!has_nul)
        fuzz::check(r4 == ::inet_pton(AF_INET, text.c_str(), theirs) && (r4 == 0 || std::memcmp(ours, theirs, 4) == 0),
                    "IPv4 text read unlike inet_pton", text);
    int r6 = parse_ipv6_text(text.data(), len, ours);
    if (!has_nul)
        fuzz::check(r6 == ::inet_pton(AF_INET6, text.c_str(), theirs) &&
                        (r6 == 0 || std::memcmp(ours, theirs, 16) == 0),
                    "IPv6 text read unlike inet_pton", text);
    if (len >= 16) {
        char mine[ADDRESS_TEXT_SIZE], libc[INET6_ADDRSTRLEN];
        fuzz::check(format_address(6, data, mine, sizeof mine) == 1 &&
                        ::inet_ntop(AF_INET6, data, libc, sizeof libc) != nullptr && std::strcmp(mine, libc) == 0,
                    "IPv6 address written unlike inet_ntop", std::string(libc));
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::enter_private_dir();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1 || size > 65536)
        return 0;
    const unsigned char* rest = data + 1;
    int len = static_cast<int>(size - 1);
    switch (data[0] % 4) {
    case 0:
        check_netlink(rest, len);
        break;
    case 1:
        check_body(rest, len);
        break;
    case 2:
        check_url(rest, len);
        break;
    default:
        check_address_text(rest, len);
        break;
    }
    return 0;
}
