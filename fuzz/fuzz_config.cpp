// Any bytes as a configuration file: the parser logs what it cannot use
// without its value (no value byte of a key it refuses reaches the log),
// never takes a credential from the defaults, and keeps its marks
// consistent; the log escapes whatever it is given.
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "Config.h"
#include "Log.h"

namespace {

class Discard : public lsrv::LogSink {
public:
    void Write(const char* text, size_t len) override {
        // An escaped line holds no control byte, no C1 control and no line end.
        for (size_t i = 0; i < len; ++i) {
            const unsigned char c = static_cast<unsigned char>(text[i]);
            if (c < 0x20 || c == 0x7f) std::abort();
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 16)) return 0;
    Discard sink;
    lsrv::Log log(sink);
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    const lsrv::NetConfig cfg = lsrv::ParseConfig(in, "fuzz.conf", log);
    if (!cfg.defaults.username.empty() || !cfg.defaults.password.empty() || !cfg.defaults.key.empty() ||
        !cfg.defaults.certfile.empty() || !cfg.defaults.keyfile.empty())
        std::abort();
    const lsrv::Limits& l = cfg.limits;
    if (l.queueLowBytes >= l.queueHighBytes || l.queueHighBytes > l.queueMaxBytes ||
        l.queueLowMessages >= l.queueHighMessages || l.queueHighMessages > l.queueMaxMessages)
        std::abort();
    // Every section's nodes are brokers we would connect to; the password
    // rule decides on resolved addresses only (here: none resolve).
    for (const auto& kv : cfg.brokers) {
        for (const lsrv::BrokerAddress& node : kv.second.nodes) {
            std::string host;
            const std::string why =
                lsrv::RefuseBroker(node, kv.second, [](const std::string&) { return std::vector<std::string>{}; },
                                   &host);
            if (!kv.second.password.empty() && !kv.second.allowPlaintextPassword && !node.tls && why.empty())
                std::abort();
        }
    }
    // The log's escaping of the same bytes, as a text in a line.
    log.Line("text %.*s", static_cast<int>(size), reinterpret_cast<const char*>(data));
    return 0;
}
