// What the LServer keeps about one broker connection, with no I/O and no
// threads: who uses it and for which repositories, which subscriptions the
// broker has acknowledged, which notifications were seen already, and what
// has been published but not yet acknowledged. The bridge asks it what to
// do and does it (MqttBridge.h).
#ifndef LSERVER_BROKERSTATE_H
#define LSERVER_BROKERSTATE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "BrokerWire.h"

namespace lsrv {

// One broker connection's users, subscriptions and received notifications.
class BrokerState {
public:
    // origin: this LServer's own, so that its publications coming back are
    // known.
    // maxSeen: how many sequence numbers are remembered in all.
    explicit BrokerState(std::string origin, size_t maxSeen = size_t(1) << 20)
        : m_origin(std::move(origin)), m_seen(maxSeen), m_startMs(NowMs()) {}

    // A session wants `repos` through this broker; true when it is the
    // repository's first (subscribe it now if the connection is up).
    bool Want(const std::string& repos);
    struct Dropped {
        bool repos = false;  // its last user left: unsubscribe it if up
        bool unused = false;  // nobody uses the broker any more
    };
    Dropped Drop(const std::string& repos);
    size_t Users() const { return m_users; }
    // Repositories whose subscription the broker has acknowledged.
    size_t Subscriptions() const;

    // A connection attempt got through: the repositories to subscribe.
    // resumed: the broker kept this client's session (subscriptions and
    // what was published meanwhile), so the subscriptions it had granted
    // hold as they are and what it delivers now is taken at once.
    std::vector<std::string> Connected(uint64_t attempt, bool resumed = false);
    enum class Ended { kLost, kFirstFailure, kFailureAgain };
    // An attempt ended: the connection that was up is lost, or one more
    // failure (only the first of a streak is worth a log line).
    Ended End(uint64_t attempt);
    // The broker refused the connection; true for the first failure of a streak.
    bool Refused();
    bool Up() const { return m_up; }
    // Up, and the repository's subscription is acknowledged.
    bool IsUp(const std::string& repos) const;

    // A SUBSCRIBE for `repos` went out as `mid`.
    void Subscribing(int mid, const std::string& repos);
    enum class Subscription { kIgnored, kRefused, kGranted };
    // The broker answered SUBSCRIBE `mid` with `qos` (128: refused); *repos
    // (if given) gets the repository it was for.
    Subscription Subscribed(int mid, int qos, std::string* repos = nullptr);
    // Up, `repos` wanted, neither acknowledged nor asked for: a SUBSCRIBE
    // for it may go out.
    bool MaySubscribe(const std::string& repos) const;

    // With a key, only payloads signed under it are taken.
    void SetKey(std::string key) { m_key = std::move(key); }
    // Payloads sent longer ago than this (or as far ahead, by the sender's
    // clock), or before this state began, are dropped: a replay, after a
    // restart too, finds them too old.
    void SetMaxAge(double seconds) { m_maxAgeMs = static_cast<uint64_t>(seconds * 1000); }
    // For tests: the wall clock in milliseconds since 1970, and when this began.
    void SetClock(std::function<uint64_t()> nowMs) {
        m_nowMs = std::move(nowMs);
        m_startMs = m_nowMs();
    }
    // How much earlier than this state's beginning a payload may have been
    // sent (the clocks of two machines differ a little).
    static constexpr uint64_t kStartSlackMs = 1000;

    enum class Inbound {
        kDeliver,    // a notification of another LServer, new, on a wanted repository
        kJumped,     // delivered, but its number jumped too far to count what was missed
        kUnwanted,
        kMalformed,
        kUnsigned,   // a key is set and the payload carries no signature
        kForged,     // a key is set and the signature does not match
        kStale,      // sent too long ago, or before this LServer began: a replay
        kOwn,
        kRepeat
    };
    // A message from the broker. kDeliver and kJumped fill *n and
    // *repos: a notification of another LServer, on a wanted repository
    // whose subscription is acknowledged, not seen before; and *missed (if
    // given): how many of its origin's numbers on that topic never came
    // before it. One that comes before the acknowledgement is unwanted
    // (nobody is BNET for it yet), so that it counts as missed, not as seen.
    Inbound Receive(const std::string& topic, const std::string& payload, NetNotification* n, std::string* repos,
                    uint64_t* missed = nullptr);
    // The same for a notification whose payload was checked already (one
    // of a batch): everything but the payload's own checks.
    Inbound Take(const std::string& topic, NetNotification* n, std::string* repos, uint64_t* missed = nullptr);

    static constexpr uint64_t kSeqWindow = SequenceTracker::kWindow;

private:
    struct Sub {
        size_t users = 0;
        bool acked = false;
        bool held = false;  // granted in the broker's session: kept by it across a loss
    };
    std::string m_origin;
    std::string m_key;
    uint64_t m_maxAgeMs = 300000;
    std::function<uint64_t()> m_nowMs = NowMs;
    size_t m_users = 0;
    bool m_up = false;
    bool m_failing = false;  // the current streak of failures was reported
    uint64_t m_upAttempt = 0;
    std::map<std::string, Sub> m_repos;
    std::unordered_map<std::string, std::string> m_topics;  // topic -> repository
    std::map<int, std::string> m_pendingSubs;               // SUBSCRIBE mid -> repository
    SequenceTracker m_seen;                                  // once each, and what was missed
    uint64_t m_startMs;
};

// Publications the broker has not acknowledged yet, within bounds. The
// client library reports acknowledgements on its own thread: the owner
// guards this with a lock.
class UnackedLedger {
public:
    UnackedLedger(size_t maxCount = 8192, size_t maxBytes = 64u << 20) : m_maxCount(maxCount), m_maxBytes(maxBytes) {}

    enum class Admit { kPublish, kCaughtUp, kStartDropping, kDropping };
    // May a payload of `bytes` go out now? kCaughtUp: yes, after a time of
    // dropping; kStartDropping: no, and the first refusal of a streak.
    Admit Ask(size_t bytes);
    // Published as `mid`; the acknowledgement may have come already.
    void Published(int mid, size_t bytes);
    void Acked(int mid);
    // The connection ended: what was in flight is the client library's.
    void Clear();

    size_t Count() const { return m_unacked.size(); }
    size_t Bytes() const { return m_bytes; }

private:
    size_t m_maxCount, m_maxBytes;
    std::unordered_map<int, size_t> m_unacked;  // mid -> bytes
    std::unordered_set<int> m_ackedEarly;       // acknowledged before Published recorded them
    size_t m_bytes = 0;
    bool m_dropping = false;
};

}  // namespace lsrv

#endif
