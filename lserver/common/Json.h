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

// Appends the text as a JSON string, quotes included.
void AppendString(std::string* out, const char* s, size_t n);
inline void AppendString(std::string* out, const std::string& s) { AppendString(out, s.data(), s.size()); }

}  // namespace json

#endif
