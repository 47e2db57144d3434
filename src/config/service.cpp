// The update service that SERVICE names at run time: its URL checked as the
// build checks ZEMORAL_UPDATE_PATH, then what the request needs of it. Without
// SERVICE the build settings stand, so that the request stays as it was.
#include "config/config.h"

#include "state/state.h"

#include <cstdio>
#include <cstring>

namespace {

// The characters of a URL's path (RFC 3986) that go into the request line as
// they are; a percent sign only before two hexadecimal digits.
bool is_url_path(const char* path)
{
    static const char others[] = "-._~!$&()*+,=:@/";
    for (const char* p = path; *p != '\0'; p++) {
        char c = *p;
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            std::strchr(others, c) != nullptr)
            continue;
        if (c == '%' && hex_digit_value(p[1]) >= 0 && hex_digit_value(p[2]) >= 0) {
            p += 2;
            continue;
        }
        return false;
    }
    return true;
}

}  // namespace

const char* service_fault(const char* text)
{
    // A value the line grammar cut at its room would name another path.
    if (std::strlen(text) >= CONFIG_VALUE_SIZE - 1)
        return "it is too long: a value holds at most 126 characters here";
    url_parts url;
    const char* why = "";
    if (!parse_url(text, &url, &why))
        return why;
    if (std::strchr(url.path, '?') != nullptr)
        return "it holds a query (the agent writes the query itself)";
    if (!is_url_path(url.path))
        return "its path holds a character that a URL path may not (only letters, digits, -._~!$&()*+,=:@/ "
               "and %XX)";
    if (std::strlen(url.path) > SERVICE_PATH_LIMIT)
        return "its path is too long";
    if (build_fault(url) != nullptr)
        return build_fault(url);
    return nullptr;
}

void set_update_service()
{
    update_service& s = agent.service;
    url_parts url;
    if (!is_graph(static_cast<unsigned char>(agent.service_url[0])) || !parse_url(agent.service_url, &url, nullptr)) {
        s.host = update_host;
        s.host_line = update_host;
        s.path = update_path;
        s.port = 0;
        s.tls = tls_setting;
        return;
    }
    // connect_socket takes an IPv6 literal in its brackets, as the Host line does.
    std::snprintf(s.url_host, sizeof s.url_host, url.ipv6_literal ? "[%s]" : "%s", url.host);
    if (url.port_named)
        std::snprintf(s.url_host_line, sizeof s.url_host_line, "%s:%d", s.url_host, url.port);
    else
        std::snprintf(s.url_host_line, sizeof s.url_host_line, "%s", s.url_host);
    std::snprintf(s.url_path, sizeof s.url_path, "%s", url.path);
    s.host = s.url_host;
    s.host_line = s.url_host_line;
    s.path = s.url_path;
    s.port = url.port;
    s.tls = url.tls ? 1 : 0;
}

int service_url_of(const char* target, char* out, int size)
{
    const update_service& s = agent.service;
    // The build's port shows where it names one; port 0 is the services
    // database's, which the URL's default stands for.
    char port[16] = "";
    if (s.port == 0 && http_port_setting != 0)
        std::snprintf(port, sizeof port, ":%d", http_port_setting);
    const char* host = s.port == 0 ? s.host : s.host_line;
    int n = std::snprintf(out, static_cast<std::size_t>(size), "%s://%s%s%s", s.tls ? "https" : "http", host, port,
                          target);
    if (n < 0 || n >= size) {
        out[0] = '\0';
        return 0;
    }
    return 1;
}
