// Who holds back whom: a receiver whose queue is full holds back each
// session that adds to it, and a session is read again only once every
// receiver that holds it has drained. Pure bookkeeping by session id.
#ifndef LSERVER_FLOW_H
#define LSERVER_FLOW_H

#include <cstddef>
#include <cstdint>
#include <set>
#include <unordered_map>
#include <vector>

namespace lsrv {

class FlowGate {
public:
    // The full queue of `receiver` got a message of `sender`. True when the
    // sender was read until now and must stop.
    bool Hold(uint64_t receiver, uint64_t sender);
    // `receiver` drained or is gone: the senders it held that nobody holds
    // any more, in the order they were first held.
    std::vector<uint64_t> Release(uint64_t receiver);
    // `sender` is gone: forgotten wherever it was held.
    void Forget(uint64_t sender);

    bool Held(uint64_t sender) const { return m_holders.count(sender) != 0; }
    size_t Holding(uint64_t receiver) const;

private:
    std::unordered_map<uint64_t, std::vector<uint64_t>> m_held;   // receiver -> senders, in order
    std::unordered_map<uint64_t, std::set<uint64_t>> m_holders;   // sender -> receivers
};

}  // namespace lsrv

#endif
