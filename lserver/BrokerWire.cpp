#include "BrokerWire.h"

#include <algorithm>
#if TARN_HAVE_CRYPTO
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#endif

#include <cctype>
#include <cstring>

namespace lsrv {

namespace {

constexpr char kMagic[] = {'T', 'R', 'N', 1};  // the last byte is the version
constexpr char kSignedMagic[] = {'T', 'R', 'N', 2};
static_assert(sizeof kMagic == sizeof kSignedMagic, "one magic size");

// False where the build has no cryptography: nothing can be signed or
// checked then, so a key makes every payload fail its check.
bool Sign(const std::string& key, const char* data, size_t size, unsigned char* tag) {
#if TARN_HAVE_CRYPTO
    unsigned int len = 0;
    return HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
                reinterpret_cast<const unsigned char*>(data), size, tag, &len) != nullptr &&
           len == kSignatureSize;
#else
    (void)key, (void)data, (void)size;
    std::memset(tag, 0, kSignatureSize);
    return false;
#endif
}

bool SameTag(const unsigned char* a, const char* b) {
#if TARN_HAVE_CRYPTO
    return CRYPTO_memcmp(a, b, kSignatureSize) == 0;
#else
    (void)a, (void)b;
    return false;
#endif
}

std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

void Put(std::string& out, uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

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
        a.host = rest.substr(1, close - 1);
        rest = rest.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') return false;
            port = rest.substr(1);
            if (port.empty()) return false;
        }
    } else {
        const size_t colon = rest.find(':');
        a.host = rest.substr(0, colon);
        if (colon != std::string::npos) {
            port = rest.substr(colon + 1);
            if (port.empty()) return false;
        }
    }
    if (a.host.empty()) return false;
    for (unsigned char c : a.host)
        if (c <= ' ' || c == '/' || c == '@' || c == '[' || c == ']' || c >= 0x7f) return false;
    a.host = Lower(a.host);
    a.port = a.tls ? 8883 : 1883;
    if (!port.empty()) {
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
            out.push_back('_');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

std::string RepositoryTopic(const std::string& repos) {
    static const std::string kPlain = "tarn/v2/r-", kHashed = "tarn/v2/h-";
    std::string t = kPlain + TopicEscape(repos);
    // The two forms differ in their level's first letters, so a long name's
    // topic can never be a short name's.
    if (t.size() > kMaxTopicSize) t = kHashed + Sha256Hex(repos);
    return t;
}

std::string Sha256Hex(const std::string& bytes) {
    static const uint32_t k[64] = {
        0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
        0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
        0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
        0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
        0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
        0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
        0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
        0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
    uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    auto rotr = [](uint32_t x, int n) { return (x >> n) | (x << (32 - n)); };
    std::string m = bytes;
    const uint64_t bits = static_cast<uint64_t>(bytes.size()) * 8;
    m.push_back('\x80');
    while (m.size() % 64 != 56) m.push_back('\0');
    Put(m, bits, 8);
    for (size_t off = 0; off < m.size(); off += 64) {
        uint32_t w[64];
        for (int i = 0; i < 16; ++i) {
            const auto* p = reinterpret_cast<const unsigned char*>(m.data() + off + 4 * i);
            w[i] = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
        }
        for (int i = 16; i < 64; ++i) {
            const uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            const uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
        for (int i = 0; i < 64; ++i) {
            const uint32_t t1 = hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
            const uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            hh = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e, h[5] += f, h[6] += g, h[7] += hh;
    }
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (uint32_t v : h)
        for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kHex[(v >> shift) & 15]);
    return out;
}

std::string EncodePayload(const NetNotification& n, const std::string& key) {
    std::string out(key.empty() ? kMagic : kSignedMagic, sizeof kMagic);
    std::string origin = n.origin;
    origin.resize(kOriginSize, '\0');
    out += origin;
    Put(out, n.seq, 8);
    Put(out, static_cast<uint64_t>(n.code), 2);
    Put(out, n.targets.size(), 4);
    for (auto& t : n.targets) {
        Put(out, t.size(), 4);
        out += t;
    }
    Put(out, n.text.size(), 4);
    out += n.text;
    if (!key.empty()) {
        unsigned char tag[kSignatureSize];
        (void)Sign(key, out.data(), out.size(), tag);  // unchecked where it cannot sign: see SigningAvailable
        out.append(reinterpret_cast<const char*>(tag), sizeof tag);
    }
    return out;
}

namespace {

bool DecodeBody(const char* data, size_t size, NetNotification* out) {
    Reader r{reinterpret_cast<const unsigned char*>(data), size};
    NetNotification n;
    uint64_t code, count;
    if (!r.Bytes(&n.origin, kOriginSize) || !r.Get(&n.seq, 8) || !r.Get(&code, 2) || !r.Get(&count, 4))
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
// Topics (and topic and origin pairs) remembered; past this the table
// starts afresh rather than grow without bound.
constexpr size_t kMaxRemembered = 100000;
}  // namespace

uint64_t SequenceCounter::Next(const std::string& topic) {
    auto it = m_last.find(topic);
    if (it == m_last.end()) {
        if (m_last.size() >= kMaxRemembered) m_last.clear();
        it = m_last.emplace(topic, m_high).first;
    }
    m_high = std::max(m_high, ++it->second);
    return it->second;
}

SequenceTracker::Verdict SequenceTracker::Accept(const std::string& topic, const std::string& origin, uint64_t seq) {
    if (m_entries >= m_max) {
        m_last.clear();
        m_entries = 0;
    }
    auto& origins = m_last[topic];
    auto ins = origins.emplace(origin, seq);
    Verdict v;
    if (ins.second) {
        ++m_entries;
        v.deliver = true;  // the first we hear of it: nothing to compare with
        return v;
    }
    uint64_t& last = ins.first->second;
    if (seq <= last) {
        if (last - seq < kWindow) return v;  // a redelivered copy
        // Far below: the mark came from someone else's publication.
        last = seq;
        v.deliver = v.rewound = true;
        return v;
    }
    v.deliver = true;
    if (seq - last > kWindow) {
        v.jumped = true;  // delivered, but the mark and the count stay
        return v;
    }
    v.missed = seq - last - 1;
    last = seq;
    return v;
}

void SequenceTracker::Forget(const std::string& topic) {
    auto it = m_last.find(topic);
    if (it == m_last.end()) return;
    m_entries -= it->second.size();
    m_last.erase(it);
}

PayloadCheck CheckPayload(const char* data, size_t size, const std::string& key, NetNotification* out) {
    if (size < sizeof kMagic) return PayloadCheck::kMalformed;
    const bool isSigned = std::memcmp(data, kSignedMagic, sizeof kSignedMagic) == 0;
    if (!isSigned && std::memcmp(data, kMagic, sizeof kMagic) != 0) return PayloadCheck::kMalformed;
    if (!isSigned && !key.empty()) return PayloadCheck::kUnsigned;
    size_t body = size - sizeof kMagic;
    if (isSigned) {
        if (body < kSignatureSize) return PayloadCheck::kMalformed;
        body -= kSignatureSize;
        if (!key.empty()) {
            unsigned char tag[kSignatureSize];
            if (!Sign(key, data, size - kSignatureSize, tag) || !SameTag(tag, data + size - kSignatureSize))
                return PayloadCheck::kBadSignature;
        }
    }
    return DecodeBody(data + sizeof kMagic, body, out) ? PayloadCheck::kOk : PayloadCheck::kMalformed;
}

bool SigningAvailable() { return TARN_HAVE_CRYPTO != 0; }

bool DecodePayload(const char* data, size_t size, NetNotification* out) {
    return CheckPayload(data, size, std::string(), out) == PayloadCheck::kOk;
}

}  // namespace lsrv
