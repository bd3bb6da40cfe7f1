// What the network bridge puts on the broker, with no I/O: the broker
// address a client selects, the topic of a repository and the payload of a
// notification. See docs/lserver.md for the layout.
#ifndef LSERVER_BROKERWIRE_H
#define LSERVER_BROKERWIRE_H

#include <cstdint>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>
#include <vector>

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
    uint64_t sentMs = 0; // when it was published: milliseconds since 1970 (UTC)
    int code = 0;        // 104 or 106
    std::set<std::string> targets;
    std::string text;
};

constexpr size_t kOriginSize = 16;
// The payload's version (the magic's last byte); docs/lserver.md has the layout.
constexpr unsigned char kPayloadVersion = 3;

// With a key the payload is signed: its flags say so, and an HMAC-SHA256
// under the key closes it, over the topic it is published on and every byte
// before the tag, so that it cannot be replayed on another topic.
std::string EncodePayload(const NetNotification& n, const std::string& topic, const std::string& key = std::string());

// Several notifications on one topic in one payload (a flag and a count,
// each notification as in a single payload with its length before it),
// signed as a whole when there is a key; so that a burst costs the broker
// one publication, not one per notification.
std::string EncodeBatch(const std::vector<NetNotification>& ns, const std::string& topic,
                        const std::string& key = std::string());

enum class PayloadCheck { kOk, kMalformed, kUnsigned, kBadSignature };
// A single payload or a batch: *out gets its notifications, in order.
PayloadCheck CheckPayloads(const char* data, size_t size, const std::string& topic, const std::string& key,
                           std::vector<NetNotification>* out);
// With a key only a payload signed under it for this topic is taken;
// without one a signed payload is read like an unsigned one (nothing to
// check it against).
PayloadCheck CheckPayload(const char* data, size_t size, const std::string& topic, const std::string& key,
                          NetNotification* out);
// False for a payload of another version or a malformed one; no key.
bool DecodePayload(const char* data, size_t size, NetNotification* out);

// Now, as payloads carry it.
uint64_t NowMs();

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
// missed before it. A copy is told by the numbers recently seen, never by
// a high mark: a number far ahead (anyone may publish without a key) makes
// no real number below it look old.
class SequenceTracker {
public:
    // Past `maxNumbers` numbers remembered in all, other topics' and
    // origins' are forgotten.
    explicit SequenceTracker(size_t maxNumbers = 1u << 20) : m_max(maxNumbers) {}
    struct Verdict {
        bool deliver = false;  // false: a copy of one seen already
        uint64_t missed = 0;   // numbers skipped since the last one seen
        bool jumped = false;   // too far above the last one to count what was missed
    };
    // How far above the last number one may be and still count the numbers
    // between as missed.
    static constexpr uint64_t kWindow = uint64_t(1) << 20;
    // The numbers remembered per topic and origin: a copy (a QoS 1
    // redelivery, a replay within the age bound) comes soon after.
    static constexpr size_t kRecent = 512;
    // trusted: signed under our key, so only its origin could have numbered
    // it; then a number older than the recent ones is a copy too.
    Verdict Accept(const std::string& topic, const std::string& origin, uint64_t seq, bool trusted = false);
    // Nothing is known of a topic that is no longer subscribed: what it
    // does not hear meanwhile is not lost.
    void Forget(const std::string& topic);

private:
    struct Seen {
        uint64_t last = 0;          // the highest number taken that was not far ahead
        uint64_t high = 0;          // the highest trusted number taken
        std::vector<uint64_t> recent;  // a ring of the last kRecent numbers
        size_t next = 0;
    };
    std::unordered_map<std::string, std::unordered_map<std::string, Seen>> m_seen;
    size_t m_numbers = 0;
    size_t m_max;
};
constexpr size_t kSignatureSize = 32;

}  // namespace lsrv

#endif
