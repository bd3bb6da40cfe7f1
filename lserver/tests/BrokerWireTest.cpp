// What goes on the broker: addresses, topic names, payloads.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "BrokerWire.h"
#include "tarnmsg61/BcMsg.h"

// Key gives one spelling per broker: scheme and host in lower case, the port always written out. A
// missing scheme means mqtt, and a missing port means 1883, or 8883 for mqtts. Ports outside 1 to
// 65535, paths, user names and an unclosed bracket are refused.
TEST(BrokerWire, AddressesNameOneBrokerHoweverWritten) {
    struct Case {
        const char* text;
        const char* key;  // null: not a broker address
    } cases[] = {
        {"host", "mqtt://host:1883"},
        {"Host:1884", "mqtt://host:1884"},
        {"mqtt://host", "mqtt://host:1883"},
        {"MQTT://host:1883", "mqtt://host:1883"},
        {"mqtts://host", "mqtts://host:8883"},
        {"mqtts://host:1", "mqtts://host:1"},
        {"[::1]:99", "mqtt://[::1]:99"},
        {"mqtt://[::1]", "mqtt://[::1]:1883"},
        {"", nullptr},
        {"host:", nullptr},
        {"host:0", nullptr},
        {"host:65536", nullptr},
        {"host:12a", nullptr},
        {"http://host", nullptr},
        {"mqtt://host/path", nullptr},
        {"mqtt://", nullptr},
        {"user@host", nullptr},
        {"ho st", nullptr},
        {"[::1", nullptr},
    };
    for (auto& c : cases) {
        lsrv::BrokerAddress a;
        bool ok = lsrv::ParseBroker(c.text, &a);
        EXPECT_EQ(ok, c.key != nullptr) << c.text;
        // The key is compared only when parsing succeeded as expected; a wrong verdict has already
        // been reported by the line above.
        if (ok && c.key) {
            EXPECT_EQ(a.Key(), c.key) << c.text;
        }
    }
}

TEST(BrokerWire, PayloadRoundTripAndMalformedOnes) {
    lsrv::NetNotification n;
    n.origin = std::string(lsrv::kOriginSize, '\x7f');
    // All eight bytes differ, so a swapped or dropped byte in the encoding changes the decoded
    // number. The send time uses other bytes, so mixing up the two fields shows as well.
    n.seq = 0x0102030405060708ull;
    n.code = BCMSG_NOTIFY;
    // An empty target and one with a zero byte inside: both survive only if lengths are stored and
    // no terminator is relied on. The explicit size 2 keeps the zero byte in the string.
    n.targets = {"", "t", std::string("\0x", 2)};
    n.text = std::string("a\0b<more>", 9);
    n.sentMs = 0x1112131415161718ull;
    const std::string p = lsrv::EncodePayload(n, "tarn/v2/r-r");
    lsrv::NetNotification d;
    ASSERT_TRUE(lsrv::DecodePayload(p.data(), p.size(), &d));
    EXPECT_EQ(d.origin, n.origin);
    EXPECT_EQ(d.seq, n.seq);
    EXPECT_EQ(d.sentMs, n.sentMs);
    EXPECT_EQ(d.code, n.code);
    EXPECT_EQ(d.targets, n.targets);
    EXPECT_EQ(d.text, n.text);
    // Every proper prefix must be refused, from no bytes at all to one byte short, so no field may
    // be read past the given size.
    for (size_t cut = 0; cut < p.size(); ++cut) EXPECT_FALSE(lsrv::DecodePayload(p.data(), cut, &d)) << cut;
    std::string longer = p + "x", other = p, flagged = p;
    other[3] = 2;    // another version (the last one without topic and time)
    flagged[4] = 2;  // a flag nobody knows
    // Bytes left over after the last field are refused too, so a payload must fill its size
    // exactly.
    EXPECT_FALSE(lsrv::DecodePayload(longer.data(), longer.size(), &d));
    EXPECT_FALSE(lsrv::DecodePayload(other.data(), other.size(), &d));
    EXPECT_FALSE(lsrv::DecodePayload(flagged.data(), flagged.size(), &d));
}

// Payloads signed under a broker's key: who takes what.
namespace {

// The common notification of the signing and batch tests; the signing test looks for its text
// "hello" and number 7 after decoding.
lsrv::NetNotification Sample() {
    lsrv::NetNotification n;
    n.origin = std::string(lsrv::kOriginSize, 'o');
    n.seq = 7;
    n.code = BCMSG_NOTIFYALL;
    n.targets = {"t"};
    n.text = "hello";
    return n;
}

}  // namespace

TEST(PayloadSigning, OnlyAPayloadSignedUnderTheKeyIsTakenWhenAKeyIsSet) {
    using lsrv::PayloadCheck;
    const std::string key = "k3y", other = "not-the-key";
    const std::string topic = "tarn/v2/r-r", elsewhere = "tarn/v2/r-q";
    const std::string plain = lsrv::EncodePayload(Sample(), topic);
    const std::string good = lsrv::EncodePayload(Sample(), topic, key);
    std::string later = good;
    // Skips the 4 leading bytes, the flag byte, the origin and the 8-byte sequence number; 7 more
    // reaches the last of the time's 8 bytes.
    later[4 + 1 + lsrv::kOriginSize + 8 + 7] ^= 1;  // the send time's last byte
    std::string forged = good;
    // The signature takes up the last kSignatureSize bytes, so the byte just before it is the
    // final "o" of "hello".
    forged[forged.size() - lsrv::kSignatureSize - 1] ^= 1;  // the text's last byte changed, tag kept
    std::string cut = good.substr(0, good.size() - 1);
    struct Case {
        const char* name;
        // References, so the strings above must outlive the table. The empty keys written in the
        // rows are temporaries, which the braced initialisation keeps alive as long as the array.
        const std::string& payload;
        const std::string& key;
        PayloadCheck want;
        std::string topic = "tarn/v2/r-r";
    } cases[] = {
        {"signed, right key", good, key, PayloadCheck::kOk},
        {"signed, on another topic", good, key, PayloadCheck::kBadSignature, elsewhere},
        {"its time changed", later, key, PayloadCheck::kBadSignature},
        {"signed, wrong key", good, other, PayloadCheck::kBadSignature},
        {"changed after signing", forged, key, PayloadCheck::kBadSignature},
        {"tag cut short", cut, key, PayloadCheck::kBadSignature},
        {"unsigned, key set", plain, key, PayloadCheck::kUnsigned},
        {"unsigned, no key", plain, std::string(), PayloadCheck::kOk},
        {"signed, no key", good, std::string(), PayloadCheck::kOk},
    };
    // The topic is an input to the check: a payload signed for one topic fails on another. With no
    // key set, signed and unsigned payloads are both taken and a signature is not verified.
    for (const Case& k : cases) {
        lsrv::NetNotification d;
        EXPECT_EQ(lsrv::CheckPayload(k.payload.data(), k.payload.size(), k.topic, k.key, &d), k.want) << k.name;
        if (k.want == PayloadCheck::kOk) {
            EXPECT_EQ(d.text, "hello") << k.name;
            EXPECT_EQ(d.seq, 7u) << k.name;
        }
    }
    // Signing appends the tag and changes no other length.
    EXPECT_EQ(good.size(), plain.size() + lsrv::kSignatureSize);
}

// Many notifications in one publication: read back in order, signed as a
// whole; a batch that is cut, altered or empty is malformed or forged.
TEST(PayloadBatch, ReadBackInOrderAndSignedAsAWhole) {
    using lsrv::PayloadCheck;
    const std::string topic = "tarn/v2/r-r", key = "k3y";
    std::vector<lsrv::NetNotification> ns(3, Sample());
    // Gives numbers 10, 11 and 12 with texts of 0, 100 and 200 characters, so a wrong order or a
    // misread length is noticed.
    for (size_t i = 0; i < ns.size(); ++i) {
        ns[i].seq = 10 + i;
        ns[i].text = std::string(i * 100, 'x');  // the first one empty
    }
    ns[2].code = BCMSG_NOTIFY;
    // The same checks run without a key and with one, because the expected result for an altered
    // batch depends on it.
    for (const std::string& k : {std::string(), key}) {
        const std::string batch = lsrv::EncodeBatch(ns, topic, k);
        std::vector<lsrv::NetNotification> got;
        ASSERT_EQ(lsrv::CheckPayloads(batch.data(), batch.size(), topic, k, &got), PayloadCheck::kOk) << k;
        ASSERT_EQ(got.size(), ns.size());
        for (size_t i = 0; i < ns.size(); ++i) {
            EXPECT_EQ(got[i].seq, ns[i].seq);
            EXPECT_EQ(got[i].text, ns[i].text);
            EXPECT_EQ(got[i].code, ns[i].code);
            EXPECT_EQ(got[i].targets, ns[i].targets);
            EXPECT_EQ(got[i].origin, ns[i].origin);
        }
        lsrv::NetNotification one;
        // The batch itself is valid, as the check above showed; it is refused because this call
        // returns a single notification.
        EXPECT_EQ(lsrv::CheckPayload(batch.data(), batch.size(), topic, k, &one), PayloadCheck::kMalformed)
            << "one notification only";
        std::string altered = batch;
        // Flipping a bit of the origin leaves every length intact, so the batch still decodes.
        // Without a key the change goes unnoticed and the result is kOk; with one the signature no
        // longer matches.
        altered[4 + 1 + 4 + 4 + 5] ^= 1;  // inside the first notification's origin
        const PayloadCheck bad = k.empty() ? PayloadCheck::kOk : PayloadCheck::kBadSignature;
        EXPECT_EQ(lsrv::CheckPayloads(altered.data(), altered.size(), topic, k, &got), bad);
        const std::string cut = batch.substr(0, batch.size() - 1);
        // Only a failure is required, since the reason may differ between a keyed and an unkeyed
        // batch.
        EXPECT_NE(lsrv::CheckPayloads(cut.data(), cut.size(), topic, k, &got), PayloadCheck::kOk);
    }
    // Both encoded temporaries live until the call returns, so the data pointer stays valid. The
    // same input gives the same length, so the second one can supply the size.
    EXPECT_EQ(lsrv::CheckPayloads(lsrv::EncodeBatch(ns, topic, key).data(), lsrv::EncodeBatch(ns, topic, key).size(),
                                  topic, std::string("other"), &ns),
              PayloadCheck::kBadSignature);
    const std::string single = lsrv::EncodePayload(Sample(), topic);
    std::vector<lsrv::NetNotification> got;
    // CheckPayloads also takes a payload holding a single notification and returns it as a list of
    // one.
    ASSERT_EQ(lsrv::CheckPayloads(single.data(), single.size(), topic, "", &got), PayloadCheck::kOk);
    EXPECT_EQ(got.size(), 1u);
    // An empty list can be encoded, but the receiving side refuses it, so kOk comes with at least
    // one notification.
    std::string empty = lsrv::EncodeBatch({}, topic);
    EXPECT_EQ(lsrv::CheckPayloads(empty.data(), empty.size(), topic, "", &got), PayloadCheck::kMalformed);
}
