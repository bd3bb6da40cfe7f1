/*
 * Hashes a message in 64-byte blocks: Update collects bytes until a block is full, Block mixes it
 * into the eight state words m_h, and Final pads the rest and writes the state out. Sha256Hex and
 * HmacSha256 run fresh objects through that sequence. An object serves one message, since Final
 * sends the padding through Update and leaves the state changed.
 */
#include "Sha256.h"

#include <cstring>

namespace lsrv {

namespace {

const uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// n must lie between 1 and 31, because a shift by 32 is undefined; the callers here use 2 to 25.
uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

}  // namespace

Sha256::Sha256()
    : m_h{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19} {}

// p needs 64 readable bytes but no alignment: the words are put together byte by byte, high byte
// first, so the host's byte order does not matter.
void Sha256::Block(const unsigned char* p) {
    uint32_t w[64];
    for (int i = 0; i < 16; ++i)
        w[i] = (uint32_t(p[4 * i]) << 24) | (uint32_t(p[4 * i + 1]) << 16) | (uint32_t(p[4 * i + 2]) << 8) |
               p[4 * i + 3];
    for (int i = 16; i < 64; ++i) {
        const uint32_t s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        const uint32_t s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = m_h[0], b = m_h[1], c = m_h[2], d = m_h[3], e = m_h[4], f = m_h[5], g = m_h[6], h = m_h[7];
    for (int i = 0; i < 64; ++i) {
        const uint32_t t1 = h + (Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRound[i] + w[i];
        const uint32_t t2 = (Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    // The rounds' result is added to the old state, not stored over it, which chains each block to
    // those before it.
    m_h[0] += a, m_h[1] += b, m_h[2] += c, m_h[3] += d, m_h[4] += e, m_h[5] += f, m_h[6] += g, m_h[7] += h;
}

// Between calls m_fill stays below 64. With 60 bytes held and 10 coming in, 4 complete the block,
// and the other 6 start the next one.
void Sha256::Update(const void* data, size_t size) {
    const auto* p = static_cast<const unsigned char*>(data);
    m_bytes += size;
    if (m_fill) {
        const size_t take = size < kBlockSize - m_fill ? size : kBlockSize - m_fill;
        std::memcpy(m_buf + m_fill, p, take);
        m_fill += take;
        p += take;
        size -= take;
        // Still short of a block: going on would set m_fill to the remaining size, 0, and lose the
        // bytes held.
        if (m_fill < kBlockSize) return;
        Block(m_buf);
        m_fill = 0;
    }
    for (; size >= kBlockSize; p += kBlockSize, size -= kBlockSize) Block(p);
    if (size) std::memcpy(m_buf, p, size);
    m_fill = size;
}

void Sha256::Final(unsigned char out[kDigestSize]) {
    // Taken before the padding goes through Update, which adds to m_bytes.
    const uint64_t bits = m_bytes * 8;
    unsigned char pad[kBlockSize + 8] = {0x80};
    // The length field must end a block. With 3 bytes held, 53 of padding and 8 of length make 64;
    // with 60 held, 60 and 8 reach 128. The longest case, 56 held, fills pad exactly: 64 + 8.
    const size_t padLen = (m_fill < 56 ? 56 : 120) - m_fill;
    for (int i = 0; i < 8; ++i) pad[padLen + i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
    Update(pad, padLen + 8);
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 4; ++j) out[4 * i + j] = static_cast<unsigned char>(m_h[i] >> (24 - 8 * j));
}

std::string Sha256Hex(const std::string& bytes) {
    Sha256 s;
    s.Update(bytes.data(), bytes.size());
    unsigned char d[Sha256::kDigestSize];
    s.Final(d);
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : d) {
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
    return out;
}

void HmacSha256(const std::string& key, const void* data, size_t size, unsigned char out[Sha256::kDigestSize]) {
    unsigned char k[Sha256::kBlockSize] = {};
    // A key longer than a block is replaced by its digest; the remaining bytes of k stay zero, as
    // they do for a short key.
    if (key.size() > Sha256::kBlockSize) {
        Sha256 s;
        s.Update(key.data(), key.size());
        s.Final(k);
    } else if (!key.empty()) {
        std::memcpy(k, key.data(), key.size());
    }
    unsigned char pad[Sha256::kBlockSize];
    for (size_t i = 0; i < sizeof pad; ++i) pad[i] = k[i] ^ 0x36;
    Sha256 inner;
    inner.Update(pad, sizeof pad);
    inner.Update(data, size);
    unsigned char innerDigest[Sha256::kDigestSize];
    inner.Final(innerDigest);
    for (size_t i = 0; i < sizeof pad; ++i) pad[i] = k[i] ^ 0x5c;
    Sha256 outer;
    outer.Update(pad, sizeof pad);
    outer.Update(innerDigest, sizeof innerDigest);
    outer.Final(out);
}

// Both pointers need 32 readable bytes. Differing bits gather in diff, so the loop has no early
// exit.
bool SameDigest(const unsigned char* a, const unsigned char* b) {
    unsigned char diff = 0;
    for (size_t i = 0; i < Sha256::kDigestSize; ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

}  // namespace lsrv
