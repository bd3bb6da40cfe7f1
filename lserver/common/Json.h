// JSON texts for the programs' outputs. The service's texts carry no
// character set: well-formed UTF-8 passes as it is, any other text is read
// byte for byte as Latin-1, so that every output is valid JSON.
#ifndef TARN_COMMON_JSON_H
#define TARN_COMMON_JSON_H

#include <cstddef>
#include <string>

namespace json {

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates
// or code points past U+10FFFF).
bool IsUtf8(const char* s, size_t n);

// The length of the well-formed UTF-8 sequence at s (of n bytes), with its
// code point in *cp; 0 when the bytes there are not one.
size_t Utf8At(const char* s, size_t n, unsigned long* cp);

// Code points that a terminal or an editor acts on rather than shows: the
// C1 controls (U+0080 to U+009F, such as U+009B, a terminal's CSI) and the
// bidirectional embeddings, overrides and isolates (U+202A to U+202E,
// U+2066 to U+2069), which reorder what follows them on screen.
inline bool IsActingCodePoint(unsigned long cp) {
    return (cp >= 0x80 && cp <= 0x9F) || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

// Appends the text as a JSON string, quotes included; control characters
// and the code points above are escaped (\u009b, \u202e).
void AppendString(std::string* out, const char* s, size_t n);
inline void AppendString(std::string* out, const std::string& s) { AppendString(out, s.data(), s.size()); }

}  // namespace json

#endif
