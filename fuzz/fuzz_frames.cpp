// Any bytes into the frame decoder, cut into reads of varying size, and the
// reassembly rule over its frames. Each message gathered is encoded again
// and must come back whole through a fresh decoder.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tarnmsg61/Frame.h"

using namespace tarnframe;

namespace {

// Returns the bodies of all complete frames; `step` varies the read sizes.
std::vector<std::string> Frames(const char* p, size_t n, unsigned step) {
    std::vector<std::string> out;
    FrameDecoder d;
    std::unique_ptr<char[]> body;  // the caller owns the body buffer
    size_t read = 0;
    while (true) {
        size_t chunk = 1 + (read * 7 + step) % (step * 97 + 1);
        if (chunk > n) chunk = n;
        size_t used;
        FrameDecoder::Event ev = d.Feed(p, chunk, &used);
        if (used > chunk) std::abort();
        p += used;
        n -= used;
        ++read;
        if (ev == FrameDecoder::kHeader) {
            body.reset(new char[d.Length() + 1]);
            d.SetBody(body.get());
        } else if (ev == FrameDecoder::kFrame) {
            const size_t len = d.Length();
            if (d.TakeBody() != body.get() || body[len] != '\0') std::abort();
            out.emplace_back(body.get(), len);
            body.reset();
        } else if (n == 0) {
            break;
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const unsigned step = data[0];
    const char* p = reinterpret_cast<const char*>(data + 1);

    CString acc;
    for (const std::string& body : Frames(p, size - 1, step)) {
        if (AppendFrameText(acc, body.c_str())) continue;
        if (acc.GetLength() >= 6 && std::memcmp(acc.GetString() + acc.GetLength() - 6, "<more>", 6) == 0)
            std::abort();  // a complete message never ends in the marker

        // A gathered message that does not end in the marker survives a trip.
        std::string msg(acc.GetString(), static_cast<size_t>(acc.GetLength()));
        std::string enc(EncodedSize(msg.size()), '\0');
        EncodeMessage(msg.data(), msg.size(), &enc[0]);
        CString back;
        size_t messages = 0;
        for (const std::string& b : Frames(enc.data(), enc.size(), step)) {
            if (!AppendFrameText(back, b.c_str())) ++messages;
        }
        if (messages != 1 || back.GetLength() != acc.GetLength() ||
            std::memcmp(back.GetString(), acc.GetString(), msg.size()) != 0)
            std::abort();
        acc.Empty();
    }
    return 0;
}
