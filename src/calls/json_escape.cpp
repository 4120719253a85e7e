#include "calls/json_escape.h"

#include <cstdio>
#include <cstring>

namespace {

bool is_continuation(unsigned char c)
{
    return (c & 0xC0) == 0x80;
}

// The length of the well-formed UTF-8 sequence at p (1 to 4 bytes), or 0 where the bytes there are none: a
// stray continuation byte, an overlong form, a surrogate, a code point past U+10FFFF, or a sequence cut
// short. p is NUL-terminated, so no byte past the NUL is read.
size_t utf8_length(const unsigned char *p)
{
    const unsigned char c = p[0];
    if (c < 0x80)
        return 1;
    size_t len = 0;
    unsigned char low = 0x80, high = 0xBF;  // the second byte's range
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        low = c == 0xE0 ? 0xA0 : 0x80;
        high = c == 0xED ? 0x9F : 0xBF;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        low = c == 0xF0 ? 0x90 : 0x80;
        high = c == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if (p[1] < low || p[1] > high)
        return 0;
    for (size_t i = 2; i < len; ++i)
        if (!is_continuation(p[i]))
            return 0;
    return len;
}

constexpr char AE_REPLACEMENT[] = "\xEF\xBF\xBD";  // U+FFFD, as a strict UTF-8 reader would show the byte

}  // namespace

void json_escape(const char *src, char *dst, size_t cap)
{
    size_t n = 0;
    for (const auto *p = reinterpret_cast<const unsigned char *>(src); *p;) {
        const unsigned char c = *p;
        const size_t len = utf8_length(p);
        const size_t width = c < 0x20 ? 6 : (c == '"' || c == '\\') ? 2 : len ? len : 3;
        // What this character becomes must fit with the closing NUL, so an escape or a UTF-8 character is
        // never split.
        if (n + width >= cap)
            break;
        if (c < 0x20) {
            // Control bytes (a newline in a file name) are kept, so a parser returns the real text.
            std::snprintf(dst + n, 7, "\\u%04x", c);
        } else if (c == '"' || c == '\\') {
            dst[n] = '\\';
            dst[n + 1] = static_cast<char>(c);
        } else if (len) {
            std::memcpy(dst + n, p, len);
        } else {
            // JSON is UTF-8: a byte that is not part of a character (a Latin-1 tag, a name in another
            // encoding) is shown as the replacement character, and the report stays one a strict parser reads.
            std::memcpy(dst + n, AE_REPLACEMENT, 3);
        }
        n += width;
        p += len ? len : 1;
    }
    if (cap > 0)
        dst[n] = '\0';
}
