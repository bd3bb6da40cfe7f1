#include "Json.h"

#include <cstdio>

namespace json {

bool IsUtf8(const char* s, size_t len) {
    size_t i = 0;
    while (i < len) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        // n continuation bytes follow a lead byte
        size_t n;
        unsigned long cp;
        if ((c >> 5) == 0x6) { n = 1; cp = c & 0x1F; }
        else if ((c >> 4) == 0xE) { n = 2; cp = c & 0x0F; }
        else if ((c >> 3) == 0x1E) { n = 3; cp = c & 0x07; }
        else return false;
        if (i + n >= len) return false;
        for (size_t k = 1; k <= n; ++k) {
            const unsigned char d = static_cast<unsigned char>(s[i + k]);
            if ((d >> 6) != 0x2) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        static const unsigned long kMin[] = {0, 0x80, 0x800, 0x10000};
        if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n + 1;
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
        default:
            if (ch < 0x20 || (ch >= 0x80 && !utf8)) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", ch);
                *out += buf;
            } else {
                out->push_back(static_cast<char>(ch));
            }
        }
    }
    out->push_back('"');
}

}  // namespace json
