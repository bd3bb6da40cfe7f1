// SHA-256 and HMAC-SHA256 against published vectors, whole and in pieces.
#include <gtest/gtest.h>

#include <string>

#include "Sha256.h"

namespace {

// Reads kDigestSize bytes from d, so the buffer must hold a whole digest. The high nibble comes
// first and letters are lower case, because results are compared as strings: the byte 0xba gives
// "ba".
std::string Hex(const unsigned char* d) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < lsrv::Sha256::kDigestSize; ++i) {
        out.push_back(kHex[d[i] >> 4]);
        out.push_back(kHex[d[i] & 15]);
    }
    return out;
}

}  // namespace

TEST(Sha256, DigestsWholeOrFedInAnyPieces) {
    std::string every;
    // 1024 bytes are 16 full blocks of 64, so the padding needs a block of its own; every byte
    // value occurs four times, NUL included.
    for (int i = 0; i < 1024; ++i) every.push_back(static_cast<char>(i & 0xff));
    // 55 bytes, the 0x80 byte and the 8-byte length fill exactly one 64-byte block; with 56 the
    // length no longer fits and a second block follows.
    const struct {
        std::string in, hex;
    } vectors[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        // Padding on both sides of a block's end, and several blocks.
        {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
        {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
        {every, "785b0751fc2c53dc14a4ce3d800e69ef9ce1009eb327ccf458afe09c242c26c9"},
    };
    for (auto& v : vectors) {
        EXPECT_EQ(lsrv::Sha256Hex(v.in), v.hex) << v.in.size() << " bytes";
        // The same digest whatever the cut between two pieces.
        for (size_t cut = 0; cut <= v.in.size(); cut += (v.in.size() > 200 ? 37 : 1)) {
            lsrv::Sha256 s;
            // A cut of 0 or of the whole size makes one piece empty, which must leave the digest
            // alone. The 1024-byte input is cut at 0, 37 and so on up to 999.
            s.Update(v.in.data(), cut);
            s.Update(v.in.data() + cut, v.in.size() - cut);
            unsigned char d[lsrv::Sha256::kDigestSize];
            s.Final(d);
            ASSERT_EQ(Hex(d), v.hex) << v.in.size() << " bytes cut at " << cut;
        }
    }
}

TEST(Sha256, HmacMatchesThePublishedVectors) {
    const struct {
        std::string key, data, hex;
    } vectors[] = {
        {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        // A key longer than a block is hashed first.
        {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    };
    for (auto& v : vectors) {
        unsigned char d[lsrv::Sha256::kDigestSize];
        lsrv::HmacSha256(v.key, v.data.data(), v.data.size(), d);
        EXPECT_EQ(Hex(d), v.hex) << v.data;
    }
    unsigned char a[lsrv::Sha256::kDigestSize] = {}, b[lsrv::Sha256::kDigestSize] = {};
    EXPECT_TRUE(lsrv::SameDigest(a, b));
    // Only the last of the 32 bytes differs, so a comparison that stops short of the end would
    // fail here.
    b[31] = 1;
    EXPECT_FALSE(lsrv::SameDigest(a, b));
}
