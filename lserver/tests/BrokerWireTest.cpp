// What goes on the broker: addresses, topic names, payloads.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "BrokerWire.h"
#include "tarnmsg61/BcMsg.h"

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
        if (ok && c.key) {
            EXPECT_EQ(a.Key(), c.key) << c.text;
        }
    }
}

TEST(BrokerWire, PayloadRoundTripAndMalformedOnes) {
    lsrv::NetNotification n;
    n.origin = std::string(lsrv::kOriginSize, '\x7f');
    n.seq = 0x0102030405060708ull;
    n.code = BCMSG_NOTIFY;
    n.targets = {"", "t", std::string("\0x", 2)};
    n.text = std::string("a\0b<more>", 9);
    const std::string p = lsrv::EncodePayload(n);
    lsrv::NetNotification d;
    ASSERT_TRUE(lsrv::DecodePayload(p.data(), p.size(), &d));
    EXPECT_EQ(d.origin, n.origin);
    EXPECT_EQ(d.seq, n.seq);
    EXPECT_EQ(d.code, n.code);
    EXPECT_EQ(d.targets, n.targets);
    EXPECT_EQ(d.text, n.text);
    for (size_t cut = 0; cut < p.size(); ++cut) EXPECT_FALSE(lsrv::DecodePayload(p.data(), cut, &d)) << cut;
    std::string longer = p + "x", other = p;
    other[3] = 9;  // another version
    EXPECT_FALSE(lsrv::DecodePayload(longer.data(), longer.size(), &d));
    EXPECT_FALSE(lsrv::DecodePayload(other.data(), other.size(), &d));
}
