/*
 * Decodes UTF-8 one sequence at a time and writes text as JSON strings. AppendString first has the
 * whole text judged by IsUtf8, which walks it with Utf8At. That one answer decides whether bytes
 * from 0x80 up are decoded as sequences or escaped singly.
 */
#include "Json.h"

#include <cstdio>

namespace json {

// Reads s[0] before looking at len, so len must be at least 1.
size_t Utf8At(const char* s, size_t len, unsigned long* out) {
    const unsigned char c = static_cast<unsigned char>(s[0]);
    if (c < 0x80) {
        *out = c;
        return 1;
    }
    // n continuation bytes follow a lead byte
    size_t n;
    unsigned long cp;
    // For C3 A9, n is 1 and cp starts as 3; the loop makes it (3 << 6) | 0x29 = 0xE9.
    if ((c >> 5) == 0x6) { n = 1; cp = c & 0x1F; }
    else if ((c >> 4) == 0xE) { n = 2; cp = c & 0x0F; }
    else if ((c >> 3) == 0x1E) { n = 3; cp = c & 0x07; }
    else return 0;
    if (n >= len) return 0;
    for (size_t k = 1; k <= n; ++k) {
        const unsigned char d = static_cast<unsigned char>(s[k]);
        if ((d >> 6) != 0x2) return 0;
        cp = (cp << 6) | (d & 0x3F);
    }
    // Smallest code point allowed for each n; C0 80 decodes to 0, below 0x80, and is refused as
    // overlong.
    static const unsigned long kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    *out = cp;
    return n + 1;
}

bool IsUtf8(const char* s, size_t len) {
    for (size_t i = 0; i < len;) {
        unsigned long cp;
        const size_t n = Utf8At(s + i, len - i, &cp);
        if (!n) return false;
        i += n;
    }
    return true;
}

void AppendString(std::string* out, const char* s, size_t n) {
    const bool utf8 = IsUtf8(s, n);
    out->push_back('"');
    for (size_t i = 0; i < n; ++i) {
        const unsigned char ch = static_cast<unsigned char>(s[i]);
        switch (ch) {
        case '"': *out += "\\\""; break;
        case '\\': *out += "\\\\"; break;
        case '\n': *out += "\\n"; break;
        case '\r': *out += "\\r"; break;
        case '\t': *out += "\\t"; break;
        default: {
            unsigned long cp = ch;
            size_t len = 1;
            // Cannot return 0 here: the whole text passed IsUtf8 and i stands at the start of a
            // sequence.
            if (ch >= 0x80 && utf8) len = Utf8At(s + i, n - i, &cp);
            if (ch < 0x20 || (ch >= 0x80 && !utf8) || IsActingCodePoint(cp)) {
                char buf[8];
                // Four digits suffice, since no code point escaped here exceeds U+2069.
                std::snprintf(buf, sizeof buf, "\\u%04lx", cp);
                *out += buf;
            } else {
                out->append(s + i, len);
            }
            i += len - 1;
        }
        }
    }
    out->push_back('"');
}

}  // namespace json
