// Message texts built and read by the message library, for tests to write
// and to look at.
#ifndef TESTKIT_CODEC_H
#define TESTKIT_CODEC_H

#include <string>
#include <vector>

namespace tk {

// A record's code and its fields in order; code -1 when the text does not parse.
struct Decoded {
    int nType = -1;
    std::vector<std::string> fields;
};
Decoded Decode(const std::string& text);
// The text of a record of that code with those fields (empty if it cannot be built).
std::string BuildText(int nType, const std::vector<std::string>& fields);

}  // namespace tk

#endif
