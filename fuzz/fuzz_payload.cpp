// Any bytes as a publication from the broker: the payload reader never
// reads outside its input, a payload it takes reads back the same once
// written again, and the receiving side's bookkeeping (signature, age,
// copies) takes whatever comes and never delivers one payload twice. The
// first byte picks the key and the topic, so that signed payloads are
// reached from the seeds.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "BrokerState.h"
#include "BrokerWire.h"

namespace {

const std::string kKeys[] = {"", "k"};
const std::string kTopics[] = {"tarn/v2/r-r", "tarn/v2/r-q"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1u << 20)) return 0;
    const std::string& key = kKeys[data[0] & 1];
    const std::string& topic = kTopics[(data[0] >> 1) & 1];
    const char* p = reinterpret_cast<const char*>(data + 1);
    const size_t n = size - 1;

    lsrv::NetNotification got;
    if (lsrv::CheckPayload(p, n, topic, key, &got) == lsrv::PayloadCheck::kOk) {
        // Taken: written again and read back, it is the same notification
        // (targets are a set: their order on the wire is not kept).
        const std::string again = lsrv::EncodePayload(got, topic, key);
        lsrv::NetNotification back;
        if (lsrv::CheckPayload(again.data(), again.size(), topic, key, &back) != lsrv::PayloadCheck::kOk ||
            back.origin != got.origin || back.seq != got.seq || back.sentMs != got.sentMs || back.code != got.code ||
            back.targets != got.targets || back.text != got.text)
            std::abort();
    }

    // One connection's state, up and subscribed, fed the same bytes twice:
    // the second is never delivered again.
    static lsrv::BrokerState* state = [] {
        auto* s = new lsrv::BrokerState(std::string(lsrv::kOriginSize, 'o'), 4096);
        s->Want("r");
        s->Connected(1);
        s->Subscribing(1, "r");
        s->Subscribed(1, 1);
        s->SetClock([] { return uint64_t(0x0000018000000000ull); });
        return s;
    }();
    state->SetKey(key);
    lsrv::NetNotification a, b;
    std::string repos;
    const std::string payload(p, n);
    const auto first = state->Receive(kTopics[0], payload, &a, &repos);
    const auto second = state->Receive(kTopics[0], payload, &b, &repos);
    const bool delivered = first == lsrv::BrokerState::Inbound::kDeliver || first == lsrv::BrokerState::Inbound::kJumped;
    if (delivered && (second == lsrv::BrokerState::Inbound::kDeliver || second == lsrv::BrokerState::Inbound::kJumped))
        std::abort();
    return 0;
}
