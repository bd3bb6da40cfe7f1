// Any bytes into the parser. Valid texts are canonical: building the parsed
// record must give back exactly the input.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "tarnmsg61/TarnMsg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    CString text(reinterpret_cast<const char*>(data), static_cast<int>(size));
    CTarnMsgParser parser(text);
    std::unique_ptr<tagBCMSG> rec(parser.lpParseMsg());
    if (!rec) return 0;

    CString again;
    CTarnMsgBuilder builder(rec.get());
    if (!builder.bBuildMessage(again)) std::abort();
    if (again.GetLength() != text.GetLength() ||
        std::memcmp(again.GetString(), text.GetString(), static_cast<size_t>(size)) != 0)
        std::abort();
    return 0;
}
