/*
 * Follows each repository from its first user to an acknowledged subscription, and lets
 * notifications through only while that holds. Want creates the entry and its topic mapping,
 * Subscribing notes the message id, Subscribed turns it into the acked flag, and Receive and Take
 * need that flag and a live connection. Connected and End reset these flags for all repositories
 * at once. UnackedLedger shares no state with this: its owner calls Ask before publishing and
 * Published afterwards, while Acked may arrive on either side of Published.
 */
#include "BrokerState.h"

#include "tarnmsg61/BcMsg.h"

namespace lsrv {

// Counts calls, not distinct sessions, so every Want needs its own Drop.
bool BrokerState::Want(const std::string& repos) {
    ++m_users;
    if (m_repos[repos].users++ != 0) return false;
    m_topics[RepositoryTopic(repos)] = repos;
    return true;
}

BrokerState::Dropped BrokerState::Drop(const std::string& repos) {
    Dropped d;
    auto r = m_repos.find(repos);
    if (r != m_repos.end() && --r->second.users == 0) {
        const std::string topic = RepositoryTopic(repos);
        m_topics.erase(topic);
        m_seen.Forget(topic);  // what it does not hear while unsubscribed is no loss
        m_repos.erase(r);
        d.repos = true;
    }
    if (m_users && --m_users == 0) {
        d.unused = true;
        m_up = false;
    }
    return d;
}

std::vector<std::string> BrokerState::Connected(uint64_t attempt, bool resumed) {
    m_up = true;
    m_upAttempt = attempt;
    m_failing = false;
    m_pendingSubs.clear();
    std::vector<std::string> subscribe;
    for (auto& kv : m_repos) {
        // After a resumed session a held repository stays acked and is not returned; one whose
        // SUBSCRIBE was still unanswered at the loss has held false and is asked for again.
        kv.second.acked = resumed && kv.second.held;
        kv.second.held = kv.second.acked;
        if (!kv.second.acked) subscribe.push_back(kv.first);
    }
    return subscribe;
}

BrokerState::Ended BrokerState::End(uint64_t attempt) {
    // The attempt number keeps a late end of an older attempt from taking down a newer connection.
    // held is left alone here, because Connected reads it when the session resumes.
    if (m_up && m_upAttempt == attempt) {
        m_up = false;
        for (auto& kv : m_repos) kv.second.acked = false;
        m_pendingSubs.clear();
        return Ended::kLost;
    }
    return Refused() ? Ended::kFirstFailure : Ended::kFailureAgain;
}

bool BrokerState::Refused() {
    if (m_failing) return false;
    m_failing = true;
    return true;
}

bool BrokerState::IsUp(const std::string& repos) const {
    if (!m_up) return false;
    auto r = m_repos.find(repos);
    return r != m_repos.end() && r->second.acked;
}

void BrokerState::Subscribing(int mid, const std::string& repos) { m_pendingSubs[mid] = repos; }

BrokerState::Subscription BrokerState::Subscribed(int mid, int qos, std::string* out) {
    if (!m_up) return Subscription::kIgnored;
    auto it = m_pendingSubs.find(mid);
    if (it == m_pendingSubs.end()) return Subscription::kIgnored;
    const std::string repos = it->second;
    // The id is used up whatever the answer, so after a refusal MaySubscribe can allow another
    // try.
    m_pendingSubs.erase(it);
    auto r = m_repos.find(repos);
    if (r == m_repos.end()) return Subscription::kIgnored;  // nobody wants it any more
    if (out) *out = repos;
    if (qos >= 128) return Subscription::kRefused;
    r->second.acked = r->second.held = true;
    return Subscription::kGranted;
}

bool BrokerState::MaySubscribe(const std::string& repos) const {
    auto r = m_repos.find(repos);
    if (!m_up || r == m_repos.end() || r->second.acked) return false;
    for (const auto& kv : m_pendingSubs)
        if (kv.second == repos) return false;
    return true;
}

BrokerState::Inbound BrokerState::Receive(const std::string& topic, const std::string& payload, NetNotification* n,
                                          std::string* repos, uint64_t* missed) {
    // Looked up before CheckPayload, so an unwanted topic costs no payload check; Take looks again
    // because it is also called on its own.
    auto t = m_topics.find(topic);
    if (t == m_topics.end()) return Inbound::kUnwanted;  // a repository nobody here wants any more
    auto sub = m_repos.find(t->second);
    if (!m_up || sub == m_repos.end() || !sub->second.acked) return Inbound::kUnwanted;
    switch (CheckPayload(payload.data(), payload.size(), topic, m_key, n)) {
    case PayloadCheck::kOk: break;
    case PayloadCheck::kUnsigned: return Inbound::kUnsigned;
    case PayloadCheck::kBadSignature: return Inbound::kForged;
    case PayloadCheck::kMalformed: return Inbound::kMalformed;
    }
    return Take(topic, n, repos, missed);
}

BrokerState::Inbound BrokerState::Take(const std::string& topic, NetNotification* n, std::string* repos,
                                       uint64_t* missed) {
    auto t = m_topics.find(topic);
    if (t == m_topics.end()) return Inbound::kUnwanted;
    auto sub = m_repos.find(t->second);
    if (!m_up || sub == m_repos.end() || !sub->second.acked) return Inbound::kUnwanted;
    if (n->code != BCMSG_NOTIFY && n->code != BCMSG_NOTIFYALL) return Inbound::kMalformed;
    if (n->origin == m_origin) return Inbound::kOwn;  // back from the broker: delivered here already
    const uint64_t now = m_nowMs();
    // Written as sums because the times are unsigned and a difference could wrap. With the default
    // 300000, a payload sent at 1000000 still passes at 1300000 and is stale at 1300001.
    if (n->sentMs + m_maxAgeMs < now || n->sentMs > now + m_maxAgeMs || n->sentMs + kStartSlackMs < m_startMs)
        return Inbound::kStale;
    // Once each: a redelivered copy carries a number seen on this topic lately.
    const SequenceTracker::Verdict v = m_seen.Accept(topic, n->origin, n->seq, !m_key.empty());
    if (!v.deliver) return Inbound::kRepeat;
    if (missed) *missed = v.missed;
    *repos = t->second;
    return v.jumped ? Inbound::kJumped : Inbound::kDeliver;
}

UnackedLedger::Admit UnackedLedger::Ask(size_t bytes) {
    // The byte limit may be reached exactly, but a payload larger than m_maxBytes is refused even
    // when nothing is in flight. Ask reserves nothing; only Published adds to the totals.
    if (m_unacked.size() >= m_maxCount || m_bytes + bytes > m_maxBytes) {
        const bool first = !m_dropping;
        m_dropping = true;
        return first ? Admit::kStartDropping : Admit::kDropping;
    }
    if (!m_dropping) return Admit::kPublish;
    m_dropping = false;
    return Admit::kCaughtUp;
}

void UnackedLedger::Published(int mid, size_t bytes) {
    // An acknowledgement that came first cancels out here, so its bytes are never counted.
    if (m_ackedEarly.erase(mid)) return;
    m_unacked[mid] = bytes;
    m_bytes += bytes;
}

void UnackedLedger::Acked(int mid) {
    auto it = m_unacked.find(mid);
    if (it == m_unacked.end()) {
        m_ackedEarly.insert(mid);
        return;
    }
    m_bytes -= it->second;
    m_unacked.erase(it);
}

// m_dropping survives, so after a time of dropping the next payload that fits still reports
// kCaughtUp.
void UnackedLedger::Clear() {
    m_unacked.clear();
    m_ackedEarly.clear();
    m_bytes = 0;
}

size_t BrokerState::Subscriptions() const {
    size_t n = 0;
    for (const auto& kv : m_repos) n += kv.second.acked;
    return n;
}

}  // namespace lsrv
