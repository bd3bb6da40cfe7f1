// Payloads signed under a broker's key: who takes what.
#include <gtest/gtest.h>

#include "BrokerWire.h"
#include "tarnmsg61/BcMsg.h"

namespace {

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
    if (!lsrv::SigningAvailable()) GTEST_SKIP() << "built without cryptography";
    using lsrv::PayloadCheck;
    const std::string key = "k3y", other = "not-the-key";
    const std::string plain = lsrv::EncodePayload(Sample());
    const std::string good = lsrv::EncodePayload(Sample(), key);
    std::string forged = good;
    // Flipping the lowest bit turns "hello" into "helln": the payload keeps its length and form,
    // so only the tag can give it away.
    forged[forged.size() - lsrv::kSignatureSize - 1] ^= 1;  // the text's last byte changed, tag kept
    // A tag one byte short must still count as a bad signature, not as a payload without one.
    std::string cut = good.substr(0, good.size() - 1);
    struct Case {
        const char* name;
        // References, so the named strings above must outlive the table. The std::string()
        // temporaries live as long as cases only because brace initialisation binds them directly;
        // a constructor would leave them dangling.
        const std::string& payload;
        const std::string& key;
        PayloadCheck want;
    } cases[] = {
        {"signed, right key", good, key, PayloadCheck::kOk},
        {"signed, wrong key", good, other, PayloadCheck::kBadSignature},
        {"changed after signing", forged, key, PayloadCheck::kBadSignature},
        {"tag cut short", cut, key, PayloadCheck::kBadSignature},
        {"unsigned, key set", plain, key, PayloadCheck::kUnsigned},
        {"unsigned, no key", plain, std::string(), PayloadCheck::kOk},
        {"signed, no key", good, std::string(), PayloadCheck::kOk},
    };
    for (const Case& k : cases) {
        // A new one for each case, so that fields decoded from an earlier payload cannot satisfy
        // the checks below.
        lsrv::NetNotification d;
        EXPECT_EQ(lsrv::CheckPayload(k.payload.data(), k.payload.size(), k.key, &d), k.want) << k.name;
        if (k.want == PayloadCheck::kOk) {
            EXPECT_EQ(d.text, "hello") << k.name;
            EXPECT_EQ(d.seq, 7u) << k.name;
        }
    }
    EXPECT_EQ(good.size(), plain.size() + lsrv::kSignatureSize);
}
