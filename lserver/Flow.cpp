/*
 * Stores one relation twice, by receiver in order and by sender as a set, so both directions are
 * quick to look up. Hold, Release and Forget each change both maps together, and drop entries that
 * become empty.
 */
#include "Flow.h"

#include <algorithm>

namespace lsrv {

bool FlowGate::Hold(uint64_t receiver, uint64_t sender) {
    auto& holders = m_holders[sender];
    const bool first = holders.empty();
    // A repeated pair is not inserted again, so a sender is listed once per receiver.
    if (holders.insert(receiver).second) m_held[receiver].push_back(sender);
    return first;
}

// If 1 holds 7 and 8, and 2 holds 7, Release(1) returns only 8; Release(2) then returns 7.
std::vector<uint64_t> FlowGate::Release(uint64_t receiver) {
    std::vector<uint64_t> freed;
    auto it = m_held.find(receiver);
    if (it == m_held.end()) return freed;
    for (uint64_t sender : it->second) {
        auto h = m_holders.find(sender);
        if (h == m_holders.end()) continue;
        h->second.erase(receiver);
        if (h->second.empty()) {
            m_holders.erase(h);
            freed.push_back(sender);
        }
    }
    m_held.erase(it);
    return freed;
}

void FlowGate::Forget(uint64_t sender) {
    auto h = m_holders.find(sender);
    if (h == m_holders.end()) return;
    for (uint64_t receiver : h->second) {
        auto it = m_held.find(receiver);
        if (it == m_held.end()) continue;
        auto& v = it->second;
        v.erase(std::remove(v.begin(), v.end(), sender), v.end());
        if (v.empty()) m_held.erase(it);
    }
    m_holders.erase(h);
}

size_t FlowGate::Holding(uint64_t receiver) const {
    auto it = m_held.find(receiver);
    return it == m_held.end() ? 0 : it->second.size();
}

}  // namespace lsrv
