// What the network bridge puts on the broker, with no I/O: the broker
// address a client selects, the topic of a repository and the payload of a
// notification. See docs/lserver.md for the layout.
#ifndef LSERVER_BROKERWIRE_H
#define LSERVER_BROKERWIRE_H

#include <cstdint>
#include <set>
#include <string>
#include <unordered_map>

namespace lsrv {

struct BrokerAddress {
    bool tls = false;
    std::string host;  // as given, lower case; IPv6 without brackets
    int port = 0;
    // The same broker however it was written: "mqtt://host:port" or "mqtts://host:port".
    std::string Key() const;
};

// host, host:port, mqtt://host[:port], mqtts://host[:port]; false for
// anything else (an empty text, another scheme, a path, a bad port).
bool ParseBroker(const std::string& text, BrokerAddress* out);

// Topic levels hold only [A-Za-z0-9_-]: every broker takes those as they
// are (some forbid or remap '.', ' ', '%' or '~'). Letters, digits and '-'
// stay; every other byte, '_' included, becomes _XX (upper case hex), so
// that no name can add a level or a wildcard and two names never give the
// same text.
std::string TopicEscape(const std::string& name);

// The longest topic we publish on: some brokers keep a topic as a routing
// key of at most 255 bytes.
constexpr size_t kMaxTopicSize = 255;

// One topic per repository: "tarn/v2/r-" + the escaped name, or, when that
// would be longer than kMaxTopicSize, "tarn/v2/h-" + the SHA-256 of the
// name in lower case hex.
std::string RepositoryTopic(const std::string& repos);

struct NetNotification {
    std::string origin;  // kOriginSize bytes: the publishing LServer
    uint64_t seq = 0;    // per origin and topic: 1, 2, 3, ... as published
    int code = 0;        // 104 or 106
    std::set<std::string> targets;
    std::string text;
};

constexpr size_t kOriginSize = 16;

// With a key the payload is signed: the version byte says so, and an
// HMAC-SHA256 under the key over everything before it closes the payload.
std::string EncodePayload(const NetNotification& n, const std::string& key = std::string());

enum class PayloadCheck { kOk, kMalformed, kUnsigned, kBadSignature };
// With a key only a payload signed under it is taken; without one a signed
// payload is read like an unsigned one (nothing to check it against).
PayloadCheck CheckPayload(const char* data, size_t size, const std::string& key, NetNotification* out);
// False for a payload of another version or a malformed one; no key.
bool DecodePayload(const char* data, size_t size, NetNotification* out);

// Sequence numbers of the notifications we publish: per repository
// topic, one after the other, so that a receiver can count what it missed.
// A topic first seen starts above every number given so far, so that a
// number is never reused for a topic even after the table was cleared.
class SequenceCounter {
public:
    uint64_t Next(const std::string& topic);

private:
    std::unordered_map<std::string, uint64_t> m_last;
    uint64_t m_high = 0;
};

// What a receiving LServer knows of the sequence numbers it has seen, per
// topic and origin: whether a notification is new, and how many were
// missed before it.
class SequenceTracker {
public:
    // Past `maxEntries` (topic, origin) pairs it starts afresh.
    explicit SequenceTracker(size_t maxEntries = 100000) : m_max(maxEntries) {}
    struct Verdict {
        bool deliver = false;  // false: a copy of one seen already
        uint64_t missed = 0;   // numbers skipped since the last one seen
        bool jumped = false;   // too far above the mark to become it
        bool rewound = false;  // far below the mark, which restarts from it
    };
    // How far a number may move from an origin's mark and still count as
    // that origin's next: a publication far ahead cannot silence the
    // origin, and a repeat is recognised only close below the mark.
    static constexpr uint64_t kWindow = uint64_t(1) << 20;
    Verdict Accept(const std::string& topic, const std::string& origin, uint64_t seq);
    // Nothing is known of a topic that is no longer subscribed: what it
    // does not hear meanwhile is not lost.
    void Forget(const std::string& topic);

private:
    std::unordered_map<std::string, std::unordered_map<std::string, uint64_t>> m_last;
    size_t m_entries = 0;
    size_t m_max;
};
constexpr size_t kSignatureSize = 32;

}  // namespace lsrv

#endif
