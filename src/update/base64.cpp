// Base64 of RFC 4648 section 4 into a bounded buffer; the output is always the
// first characters of the complete encoding.
#include "update/update.h"

#include <cstring>

char base64_digit(int value)
{
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    return alphabet[value & 0x3F];
}

namespace {

struct b64_out {
    char* out;
    std::int32_t size;
    std::int32_t at;
};

// Stores one character; false when the buffer has no room left for it.
bool put(b64_out& o, char c)
{
    if (o.at >= o.size - 1)
        return false;
    o.out[o.at++] = c;
    return true;
}

}  // namespace

int base64_encode(const void* data, std::int32_t length, char* out, std::int32_t out_size)
{
    std::memset(out, 0, static_cast<std::size_t>(out_size));
    b64_out o{out, out_size, 0};
    const auto* in = static_cast<const unsigned char*>(data);
    int carry = 0;
    for (std::int32_t i = 0; i < length; i++) {
        unsigned char b = in[i];
        switch (i % 3) {
        case 0:
            if (!put(o, base64_digit(b >> 2)))
                return 0;
            carry = (b & 0x03) << 4;
            break;
        case 1:
            if (!put(o, base64_digit(carry | (b >> 4))))
                return 0;
            carry = (b & 0x0F) << 2;
            break;
        default:
            if (!put(o, base64_digit(carry | (b >> 6))) || !put(o, base64_digit(b)))
                return 0;
            break;
        }
    }
    if (length > 0 && length % 3 == 1)
        return put(o, base64_digit(carry)) && put(o, '=') && put(o, '=') ? 1 : 0;
    if (length > 0 && length % 3 == 2)
        return put(o, base64_digit(carry)) && put(o, '=') ? 1 : 0;
    return 1;
}
