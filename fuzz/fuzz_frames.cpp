// Any bytes into the message reader, cut into reads of varying size, held
// to the frame and reassembly rules written out plainly below; and each
// message gathered, encoded again, must come back whole through a fresh
// reader.
//
// Input: byte 0 picks the read sizes, byte 1 the message bound.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "tarnmsg61/Frame.h"

using namespace tarnframe;

namespace {

using Events = std::vector<std::pair<MessageReader::Result, std::string>>;

// The rules, one frame at a time on the whole input.
Events Reference(const char* p, size_t n, size_t bound) {
    Events out;
    std::string acc;
    size_t pos = 0;
    while (n - pos >= 2) {
        const size_t len = (static_cast<size_t>(static_cast<unsigned char>(p[pos])) << 8) |
                           static_cast<unsigned char>(p[pos + 1]);
        if (n - pos - 2 < len) break;
        const char* body = p + pos + 2;
        pos += 2 + len;
        if (len == 0) {
            out.emplace_back(MessageReader::kEmptyFrame, "");
            continue;
        }
        acc.append(body, strnlen(body, len));
        const bool more = acc.size() >= 6 && acc.compare(acc.size() - 6, 6, "<more>") == 0;
        if (more) acc.resize(acc.size() - 6);
        if (acc.size() > bound) {
            out.emplace_back(MessageReader::kTooLong, "");
            return out;
        }
        if (more) continue;
        out.emplace_back(acc.empty() ? MessageReader::kEmptyMessage : MessageReader::kMessage, acc);
        acc.clear();
    }
    return out;
}

Events Read(const char* p, size_t n, unsigned step, size_t bound) {
    Events out;
    MessageReader reader(bound);
    for (size_t read = 0;; ++read) {
        MessageReader::Result r = reader.Next();
        if (r == MessageReader::kNeedMore) {
            if (n == 0) break;
            size_t chunk = 1 + (read * 7 + step) % (step * 97 + 1);
            if (chunk > n) chunk = n;
            if (!reader.Feed(p, chunk)) std::abort();
            p += chunk;
            n -= chunk;
            continue;
        }
        if (r == MessageReader::kNoMemory) std::abort();
        std::string text;
        if (r == MessageReader::kMessage) text.assign(reader.Message().GetString(), reader.Message().GetLength());
        out.emplace_back(r, text);
        if (r == MessageReader::kTooLong) {
            if (reader.Next() != MessageReader::kTooLong || reader.Feed("\0\0", 2)) std::abort();  // sticky
            break;
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const unsigned step = data[0];
    const size_t bound = 8 + 64u * data[1];
    const char* p = reinterpret_cast<const char*>(data + 2);
    const size_t n = size - 2;

    const Events events = Read(p, n, step, bound);
    if (events != Reference(p, n, bound)) std::abort();

    for (const auto& e : events) {
        if (e.first != MessageReader::kMessage) continue;
        const std::string& msg = e.second;
        if (msg.size() >= 6 && msg.compare(msg.size() - 6, 6, "<more>") == 0)
            std::abort();  // a complete message never ends in the marker
        std::string enc(EncodedSize(msg.size()), '\0');
        EncodeMessage(msg.data(), msg.size(), &enc[0]);
        const Events back = Read(enc.data(), enc.size(), step, msg.size());
        if (back.size() != 1 || back[0] != e) std::abort();
    }
    return 0;
}
