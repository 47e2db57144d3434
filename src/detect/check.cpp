// The address that a check service sees: one plain request of its URL, the
// first address of the asked version in its answer, taken only when public.
#include "detect/detect.h"

#include "state/state.h"
#include "diag/diag.h"

#include <cstdio>
#include <cstring>

namespace {

detect_result check_failed(int version, detect_result result, const char* msg)
{
    outage_failure(version, msg);
    return result;
}

bool address_char(char c)
{
    return hex_digit_value(c) >= 0 || c == ':' || c == '.';
}

// The bytes of the kept body to read for an address. A full buffer may have
// cut the body inside an address ("203.0.113.7" of "203.0.113.71"), so what
// could be the start of one at its end is left out.
int kept_whole_words()
{
    int len = agent.reply_body_len;
    if (len < REPLY_BODY_SIZE)
        return len;
    while (len > 0 && address_char(agent.reply_body[len - 1]))
        len--;
    return len;
}

}  // namespace

detect_result detect_check(address_family family, const char* url_text, detected_address* out)
{
    int version = family_version(family);
    // Room for the longest URL that a configuration value holds.
    char msg[LOG_MSG_SIZE + TEXT_FIELD_SIZE];
    url_parts url;
    if (!parse_url(url_text, &url, nullptr)) {  // refused at start-up already
        std::snprintf(msg, sizeof msg, "*** ERROR - Address check is no URL: \"%s\".", url_text);
        return check_failed(version, DETECT_FAILED, msg);
    }
    std::int32_t status = check_request(url);
    if (status < 200 || status > 299) {
        std::snprintf(msg, sizeof msg, "*** ERROR - Address check ended with status %d: \"%s\".",
                      static_cast<int>(status), url_text);
        return check_failed(version, DETECT_FAILED, msg);
    }
    unsigned char bytes[16] = {};
    if (!parse_check_body(version, agent.reply_body, kept_whole_words(), bytes)) {
        std::snprintf(msg, sizeof msg, "*** ERROR - Address check answered no IPv%d address: \"%s\".", version,
                      url_text);
        return check_failed(version, DETECT_NONE, msg);
    }
    detected_address found{};
    found.version = version;
    std::memcpy(found.bytes, bytes, sizeof found.bytes);
    format_address(version, bytes, found.text, sizeof found.text);
    found.index = 0;
    if (!is_public_address(version, bytes)) {
        std::snprintf(msg, sizeof msg,
                      "*** ERROR - Not a public address: %s, answered by the address check \"%s\".", found.text,
                      url_text);
        return check_failed(version, version == 4 && is_private_ipv4(bytes) ? DETECT_NAT : DETECT_NONE, msg);
    }
    *out = found;
    std::snprintf(msg, sizeof msg, "IPv%d address %s found by \"%s\".", version, found.text, url_text);
    outage_found(version, msg);
    return DETECT_FOUND;
}
