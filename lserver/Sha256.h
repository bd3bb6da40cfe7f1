// SHA-256 and HMAC-SHA256, for the broker's topic names and the signing of
// payloads: the same on every platform the LServer runs on, with no library
// that one of them lacks.
#ifndef LSERVER_SHA256_H
#define LSERVER_SHA256_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace lsrv {

class Sha256 {
public:
    static constexpr size_t kDigestSize = 32;
    static constexpr size_t kBlockSize = 64;

    Sha256();
    void Update(const void* data, size_t size);
    // The digest; the object is used up.
    void Final(unsigned char out[kDigestSize]);

private:
    void Block(const unsigned char* p);
    uint32_t m_h[8];
    unsigned char m_buf[kBlockSize];
    size_t m_fill = 0;
    uint64_t m_bytes = 0;
};

// SHA-256 of the bytes, as 64 lower case hex digits.
std::string Sha256Hex(const std::string& bytes);

// HMAC-SHA256 of the message under the key.
void HmacSha256(const std::string& key, const void* data, size_t size, unsigned char out[Sha256::kDigestSize]);

// Compares two digests in a time that does not depend on where they differ.
bool SameDigest(const unsigned char* a, const unsigned char* b);

}  // namespace lsrv

#endif
