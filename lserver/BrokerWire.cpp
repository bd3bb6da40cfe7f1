/*
 * Turns notifications into the bytes a broker carries and back, and keeps the sequence numbers
 * that let a receiver tell copies and gaps. Encoding writes the magic, the flags and one or more
 * bodies, then closes the payload with a tag if there is a key. Checking goes the other way and
 * compares the tag before it parses a body. Both directions build the tag in one helper, so sender
 * and receiver must agree on topic and key. The two sequence classes keep their tables in plain
 * members with no lock, so calls on one object must not overlap.
 */
#include "BrokerWire.h"

#include "Sha256.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>

namespace lsrv {

namespace {

constexpr char kMagic[] = {'T', 'R', 'N', static_cast<char>(kPayloadVersion)};  // the last byte is the version
constexpr unsigned char kSigned = 1;  // flags: an HMAC closes the payload
constexpr unsigned char kBatch = 2;   // flags: a count and that many notifications, each with its length

// The cast to unsigned char matters: std::tolower is undefined for a negative char, which a byte
// above 0x7f can be.
std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Big-endian, the order Reader::Get expects. Bits above the given width are dropped silently: 258
// in 2 bytes is 01 02, but 65537 in 2 bytes is 00 01.
void Put(std::string& out, uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// A cursor over bytes it does not own, so the buffer must outlive it. Get and Bytes test what is
// left before they read, and move nothing when it is too little.
struct Reader {
    const unsigned char* p;
    size_t left;
    bool Get(uint64_t* v, int bytes) {
        if (left < static_cast<size_t>(bytes)) return false;
        *v = 0;
        for (int i = 0; i < bytes; ++i) *v = (*v << 8) | p[i];
        p += bytes;
        left -= bytes;
        return true;
    }
    bool Bytes(std::string* s, size_t n) {
        if (left < n) return false;
        s->assign(reinterpret_cast<const char*>(p), n);
        p += n;
        left -= n;
        return true;
    }
    // The announced length is compared with the bytes really left before anything is assigned, so
    // a huge length in a short payload costs no memory. On failure the length itself may already
    // be consumed.
    bool Sized(std::string* s) {
        uint64_t n;
        return Get(&n, 4) && Bytes(s, static_cast<size_t>(n));
    }
};

}  // namespace

std::string BrokerAddress::Key() const {
    std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return std::string(tls ? "mqtts://" : "mqtt://") + h + ":" + std::to_string(port);
}

bool ParseBroker(const std::string& text, BrokerAddress* out) {
    BrokerAddress a;
    std::string rest = text;
    const size_t scheme = rest.find("://");
    if (scheme != std::string::npos) {
        const std::string s = Lower(rest.substr(0, scheme));
        if (s == "mqtts") a.tls = true;
        else if (s != "mqtt") return false;
        rest = rest.substr(scheme + 3);
    }
    std::string port;
    if (!rest.empty() && rest[0] == '[') {
        const size_t close = rest.find(']');
        if (close == std::string::npos) return false;
        // For "[::1]:1884" the bracket closes at index 4: the host is the 3 characters "::1" and
        // ":1884" remains for the port.
        a.host = rest.substr(1, close - 1);
        rest = rest.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') return false;
            port = rest.substr(1);
            if (port.empty()) return false;
        }
    } else {
        // The first colon splits, so an IPv6 address must come in brackets: a bare "::1" leaves an
        // empty host and "fe80::1" leaves the port ":1", and both are refused below.
        const size_t colon = rest.find(':');
        a.host = rest.substr(0, colon);
        if (colon != std::string::npos) {
            port = rest.substr(colon + 1);
            if (port.empty()) return false;
        }
    }
    if (a.host.empty()) return false;
    // Refuses control characters, spaces and non-ASCII bytes. The '/' also catches a path after
    // the host, and '@' a user name before it.
    for (unsigned char c : a.host)
        if (c <= ' ' || c == '/' || c == '@' || c == '[' || c == ']' || c >= 0x7f) return false;
    a.host = Lower(a.host);
    a.port = a.tls ? 8883 : 1883;
    if (!port.empty()) {
        // Five digits at most keep v below 100000, so the sum cannot overflow before the range
        // test.
        if (port.size() > 5) return false;
        int v = 0;
        for (char c : port) {
            if (c < '0' || c > '9') return false;
            v = v * 10 + (c - '0');
        }
        if (v < 1 || v > 65535) return false;
        a.port = v;
    }
    *out = a;
    return true;
}

std::string TopicEscape(const std::string& name) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(name.size());
    for (unsigned char c : name) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') {
            out.push_back(static_cast<char>(c));
        } else {
            // The escape character is escaped too, which keeps the mapping reversible: "a_b.c"
            // becomes "a_5Fb_2Ec".
            out.push_back('_');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

std::string RepositoryTopic(const std::string& repos) {
    static const std::string kPlain = "tarn/v2/r-", kHashed = "tarn/v2/h-";
    // The prefix takes 10 bytes, leaving 245 for the escaped name. 82 underscores escape to 246
    // bytes and so go to the hashed form. The hash is taken over the raw name, not the escaped
    // one.
    std::string t = kPlain + TopicEscape(repos);
    // The two forms differ in their level's first letters, so a long name's
    // topic can never be a short name's.
    if (t.size() > kMaxTopicSize) t = kHashed + Sha256Hex(repos);
    return t;
}

namespace {

// What the tag covers besides the payload: the topic, so that a payload
// cannot be replayed on another.
void Tag(const std::string& key, const std::string& topic, const char* data, size_t size, unsigned char* tag) {
    std::string covered;
    covered.reserve(2 + topic.size() + size);
    // The length in front fixes where the topic ends. Without it topic "ab" with data "c" and
    // topic "a" with data "bc" would give the same tag.
    Put(covered, topic.size(), 2);
    covered += topic;
    covered.append(data, size);
    HmacSha256(key, covered.data(), covered.size(), tag);
}

}  // namespace

uint64_t NowMs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

namespace {

// DecodeBody reads these fields in exactly this order and these widths, so the two must change
// together, along with kPayloadVersion.
void EncodeBody(const NetNotification& n, std::string& out) {
    std::string origin = n.origin;
    // The origin has no length field, so it must fill exactly kOriginSize bytes: a shorter one is
    // padded with zero bytes, which the receiver gets as part of it, and a longer one is cut.
    origin.resize(kOriginSize, '\0');
    out += origin;
    Put(out, n.seq, 8);
    Put(out, n.sentMs, 8);
    Put(out, static_cast<uint64_t>(n.code), 2);
    Put(out, n.targets.size(), 4);
    for (auto& t : n.targets) {
        Put(out, t.size(), 4);
        out += t;
    }
    Put(out, n.text.size(), 4);
    out += n.text;
}

// Must be the last step: the tag covers everything in `out` so far, the flags byte included, and a
// byte appended later would break it.
void Close(const std::string& topic, const std::string& key, std::string& out) {
    if (key.empty()) return;
    unsigned char tag[kSignatureSize];
    Tag(key, topic, out.data(), out.size(), tag);
    out.append(reinterpret_cast<const char*>(tag), sizeof tag);
}

}  // namespace

std::string EncodePayload(const NetNotification& n, const std::string& topic, const std::string& key) {
    std::string out(kMagic, sizeof kMagic);
    out.push_back(static_cast<char>(key.empty() ? 0 : kSigned));
    EncodeBody(n, out);
    Close(topic, key, out);
    return out;
}

std::string EncodeBatch(const std::vector<NetNotification>& ns, const std::string& topic, const std::string& key) {
    std::string out(kMagic, sizeof kMagic);
    out.push_back(static_cast<char>((key.empty() ? 0 : kSigned) | kBatch));
    // An empty vector gives a count of 0, which CheckPayloads refuses, so pass at least one
    // notification.
    Put(out, ns.size(), 4);
    for (const NetNotification& n : ns) {
        // An index rather than a pointer, because appending the body may move the string's buffer.
        const size_t at = out.size();
        Put(out, 0, 4);  // its length, once known
        EncodeBody(n, out);
        const size_t length = out.size() - at - 4;
        // Fills the placeholder in the byte order of Put: a body of 300 bytes gives 00 00 01 2C.
        // The length does not include its own 4 bytes.
        for (int i = 0; i < 4; ++i) out[at + static_cast<size_t>(i)] = static_cast<char>((length >> (8 * (3 - i))) & 0xff);
    }
    Close(topic, key, out);
    return out;
}

namespace {

// Builds a local notification and moves it out only when the input is used up exactly, so bytes
// left over are an error and *out is untouched on failure.
bool DecodeBody(const char* data, size_t size, NetNotification* out) {
    Reader r{reinterpret_cast<const unsigned char*>(data), size};
    NetNotification n;
    uint64_t code, count;
    if (!r.Bytes(&n.origin, kOriginSize) || !r.Get(&n.seq, 8) || !r.Get(&n.sentMs, 8) || !r.Get(&code, 2) ||
        !r.Get(&count, 4))
        return false;
    if (count > r.left / 4) return false;  // each target takes at least its length
    for (uint64_t i = 0; i < count; ++i) {
        std::string t;
        if (!r.Sized(&t)) return false;
        n.targets.insert(std::move(t));
    }
    if (!r.Sized(&n.text) || r.left != 0) return false;
    n.code = static_cast<int>(code);
    *out = std::move(n);
    return true;
}

}  // namespace

namespace {
// Topics remembered; past this the table starts afresh rather than grow
// without bound.
constexpr size_t kMaxRemembered = 100000;
}  // namespace

// A new topic starts from the highest number given on any topic: after 1, 2, 3 on one, the first
// on another is 4. m_high outlives the clearing of the table, so topics that come back continue
// above it.
uint64_t SequenceCounter::Next(const std::string& topic) {
    auto it = m_last.find(topic);
    if (it == m_last.end()) {
        if (m_last.size() >= kMaxRemembered) m_last.clear();
        it = m_last.emplace(topic, m_high).first;
    }
    m_high = std::max(m_high, ++it->second);
    return it->second;
}

// Decides first whether the number is a copy, then counts the gap, then records it. For a trusted
// number the old-copy limit trails the highest one by kRecent: with 1000 seen, 488 and below are
// refused. The test that high has reached kRecent keeps that subtraction from wrapping.
SequenceTracker::Verdict SequenceTracker::Accept(const std::string& topic, const std::string& origin, uint64_t seq,
                                                 bool trusted) {
    auto ins = m_seen[topic].emplace(origin, Seen());
    Seen& s = ins.first->second;
    Verdict v;
    if (std::find(s.recent.begin(), s.recent.end(), seq) != s.recent.end()) return v;  // a copy
    // Only its origin can have numbered a trusted one: a number older than
    // those remembered is an old copy.
    if (trusted && s.high >= kRecent && seq <= s.high - kRecent) return v;
    v.deliver = true;
    // The first number of a pair has nothing before it, so nothing is missed. With last at 10, 14
    // reports 3 missed; a late 9 is delivered without moving last back.
    if (!ins.second && seq > s.last) {
        if (seq - s.last > kWindow) v.jumped = true;  // not counted, and not the last one either
        else v.missed = seq - s.last - 1;
    }
    if (!v.jumped) s.last = std::max(s.last, seq);
    if (trusted) s.high = std::max(s.high, seq);
    // Until the ring is full it grows and counts towards m_numbers. After that `next` points at
    // the oldest entry, and overwriting it leaves the total as it was.
    if (s.recent.size() < kRecent) {
        s.recent.push_back(seq);
        ++m_numbers;
    } else {
        s.recent[s.next] = seq;
        s.next = (s.next + 1) % kRecent;
    }
    // Bounded: other pairs are forgotten, never the one just seen (its
    // copy, coming next, must still be told).
    for (auto t = m_seen.begin(); m_numbers > m_max && t != m_seen.end();) {
        // Pairs go whole and in the map's order, not by age. A forgotten pair starts over: its
        // next number is delivered with nothing missed.
        for (auto o = t->second.begin(); m_numbers > m_max && o != t->second.end();) {
            if (t->first == topic && o->first == origin) {
                ++o;
                continue;
            }
            m_numbers -= o->second.recent.size();
            o = t->second.erase(o);
        }
        if (t->second.empty()) t = m_seen.erase(t);
        else ++t;
    }
    return v;
}

void SequenceTracker::Forget(const std::string& topic) {
    auto it = m_seen.find(topic);
    if (it == m_seen.end()) return;
    // Takes the topic's numbers off the total first, as m_numbers must equal the sum of all rings
    // for the bound in Accept to hold.
    for (const auto& kv : it->second) m_numbers -= kv.second.recent.size();
    m_seen.erase(it);
}

// Use *out only on kOk: the early refusals leave it as it was, while a body that fails to parse
// leaves it partly filled.
PayloadCheck CheckPayloads(const char* data, size_t size, const std::string& topic, const std::string& key,
                           std::vector<NetNotification>* out) {
    if (size < sizeof kMagic + 1 || std::memcmp(data, kMagic, sizeof kMagic) != 0) return PayloadCheck::kMalformed;
    const unsigned char flags = static_cast<unsigned char>(data[sizeof kMagic]);
    if (flags & ~(kSigned | kBatch)) return PayloadCheck::kMalformed;
    const bool isSigned = flags & kSigned;
    if (!isSigned && !key.empty()) return PayloadCheck::kUnsigned;
    // Of a signed payload of 100 bytes, 95 follow the header and 63 are left once the tag is taken
    // off; the tag covers the first 68.
    size_t body = size - sizeof kMagic - 1;
    if (isSigned) {
        if (body < kSignatureSize) return PayloadCheck::kMalformed;
        body -= kSignatureSize;
        // Without a key the tag has still been cut off above, so it is not mistaken for part of
        // the body.
        if (!key.empty()) {
            unsigned char tag[kSignatureSize];
            Tag(key, topic, data, size - kSignatureSize, tag);
            if (!SameDigest(tag, reinterpret_cast<const unsigned char*>(data) + size - kSignatureSize))
                return PayloadCheck::kBadSignature;
        }
    }
    const char* p = data + sizeof kMagic + 1;
    out->clear();
    if (!(flags & kBatch)) {
        out->emplace_back();
        return DecodeBody(p, body, &out->back()) ? PayloadCheck::kOk : PayloadCheck::kMalformed;
    }
    Reader r{reinterpret_cast<const unsigned char*>(p), body};
    uint64_t count = 0;
    // Each notification takes at least its 4 length bytes, so a count beyond a quarter of the rest
    // cannot be true.
    if (!r.Get(&count, 4) || count == 0 || count > r.left / 4) return PayloadCheck::kMalformed;
    for (uint64_t i = 0; i < count; ++i) {
        std::string one;
        out->emplace_back();
        // Each body is decoded on its own, so one whose stated length does not fit its fields
        // fails instead of running into the next.
        if (!r.Sized(&one) || !DecodeBody(one.data(), one.size(), &out->back())) return PayloadCheck::kMalformed;
    }
    return r.left == 0 ? PayloadCheck::kOk : PayloadCheck::kMalformed;
}

PayloadCheck CheckPayload(const char* data, size_t size, const std::string& topic, const std::string& key,
                          NetNotification* out) {
    std::vector<NetNotification> all;
    const PayloadCheck c = CheckPayloads(data, size, topic, key, &all);
    if (c != PayloadCheck::kOk) return c;
    // Only the number counts, so a batch holding a single notification passes here too.
    if (all.size() != 1) return PayloadCheck::kMalformed;  // a batch: CheckPayloads
    *out = std::move(all.front());
    return c;
}

bool DecodePayload(const char* data, size_t size, NetNotification* out) {
    return CheckPayload(data, size, std::string(), std::string(), out) == PayloadCheck::kOk;
}

}  // namespace lsrv
