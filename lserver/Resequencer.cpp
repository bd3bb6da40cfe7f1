#include "Resequencer.h"

namespace lsrv {

void Resequencer::Push(const std::string& topic, NetNotification n, Clock::time_point now, std::vector<Item>* out) {
    const uint64_t seq = n.seq;
    Key key(topic, n.origin);
    auto it = m_streams.find(key);
    if (it == m_streams.end()) {
        // The first of an origin sets the order; a stream with nothing held
        // is forgotten again below, so the table stays as small as the gaps.
        out->push_back({topic, std::move(n)});
        m_streams[key].next = seq + 1;
        return;
    }
    Stream& s = it->second;
    if (seq < s.next || seq - s.next > m_window) {
        // A repeat, one whose gap was given up, or far ahead: judged as it is.
        out->push_back({topic, std::move(n)});
    } else if (seq == s.next) {
        out->push_back({topic, std::move(n)});
        s.next = seq + 1;
        Release(key, s, now, out);
    } else {
        if (s.held.empty()) s.deadline = now + m_wait;
        if (s.held.emplace(seq, std::move(n)).second) ++m_held;
        if (m_held > m_maxHeld) {
            // Too much waiting: the stream whose wait ends first gives up.
            auto oldest = m_streams.end();
            for (auto o = m_streams.begin(); o != m_streams.end(); ++o)
                if (!o->second.held.empty() &&
                    (oldest == m_streams.end() || o->second.deadline < oldest->second.deadline))
                    oldest = o;
            GiveUp(oldest->first, oldest->second, now, out);
        }
    }
    it = m_streams.find(key);
    if (it != m_streams.end() && it->second.held.empty() && m_streams.size() > 4096) m_streams.erase(it);
}

void Resequencer::Release(const Key& key, Stream& s, Clock::time_point now, std::vector<Item>* out) {
    while (!s.held.empty() && s.held.begin()->first == s.next) {
        out->push_back({key.first, std::move(s.held.begin()->second)});
        s.held.erase(s.held.begin());
        --m_held;
        ++s.next;
    }
    if (!s.held.empty()) s.deadline = now + m_wait;  // the next gap waits as long
}

void Resequencer::GiveUp(const Key& key, Stream& s, Clock::time_point now, std::vector<Item>* out) {
    if (s.held.empty()) return;
    s.next = s.held.begin()->first;
    Release(key, s, now, out);
}

void Resequencer::Expire(Clock::time_point now, std::vector<Item>* out) {
    for (auto& kv : m_streams)
        if (!kv.second.held.empty() && kv.second.deadline <= now) GiveUp(kv.first, kv.second, now, out);
}

Resequencer::Clock::time_point Resequencer::NextDeadline() const {
    Clock::time_point first = Clock::time_point::max();
    for (const auto& kv : m_streams)
        if (!kv.second.held.empty() && kv.second.deadline < first) first = kv.second.deadline;
    return first;
}

void Resequencer::Forget(const std::string& topic) {
    for (auto it = m_streams.begin(); it != m_streams.end();) {
        if (it->first.first == topic) {
            m_held -= it->second.held.size();
            it = m_streams.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace lsrv
