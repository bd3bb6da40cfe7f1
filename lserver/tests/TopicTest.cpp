// What every broker must accept and what a receiver learns from sequence
// numbers, with no broker: topic names, their digest form, sequence
// counting, and the configuration of a cluster's nodes.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>

#include "BrokerWire.h"
#include "Sha256.h"
#include "Config.h"
#include "UnitSupport.h"

namespace {

// Levels of [A-Za-z0-9_-] only: no '.', blank, '%', '~', '+', '#' or '$',
// which one broker or another forbids, remaps or reads as a wildcard.
const std::regex kPortable("tarn/v2/[A-Za-z0-9_-]+");

TEST(Topic, EveryNameGivesOnePortableTopicOfItsOwn) {
    std::vector<std::string> names = {"", "a", "A", "a/b", "a_2Fb", "a_2fb", "_", "_5F", "+", "#", "a b",
                                      "a.b", "a%2Fb", "a~b", "$SYS", std::string("\0", 1), "x/#", "+/x"};
    for (int c = 0; c < 256; ++c) names.push_back(std::string(1, static_cast<char>(c)));
    std::set<std::string> topics;
    for (auto& n : names) {
        const std::string t = lsrv::RepositoryTopic(n);
        EXPECT_TRUE(std::regex_match(t, kPortable)) << t;
        EXPECT_LE(t.size(), lsrv::kMaxTopicSize);
        topics.insert(t);
    }
    // Two single-byte names and a listed one may coincide only if they are equal.
    EXPECT_EQ(topics.size(), std::set<std::string>(names.begin(), names.end()).size());

    const struct {
        std::string name, topic;
    } exact[] = {
        {"", "tarn/v2/r-"},
        {"cl", "tarn/v2/r-cl"},
        {"Repo-7", "tarn/v2/r-Repo-7"},
        {"a/+ b", "tarn/v2/r-a_2F_2B_20b"},
        {"x_y.z", "tarn/v2/r-x_5Fy_2Ez"},
        {"\xff", "tarn/v2/r-_FF"},
    };
    for (auto& e : exact) EXPECT_EQ(lsrv::RepositoryTopic(e.name), e.topic) << e.name;
}

TEST(Topic, LongNamesTakeTheirDigest) {
    // 10 bytes of prefix: 245 plain bytes still fit, one more does not.
    EXPECT_EQ(lsrv::RepositoryTopic(std::string(245, 'a')), "tarn/v2/r-" + std::string(245, 'a'));
    EXPECT_EQ(lsrv::RepositoryTopic(std::string(246, 'a')),
              "tarn/v2/h-934f3812ac2986862ed564d7de5d2a1a3d74c76f9ad0b32eb32514f1579c338a");
    // Escapes count: 82 blanks are 246 bytes escaped.
    EXPECT_EQ(lsrv::RepositoryTopic(std::string(81, ' ')).compare(0, 10, "tarn/v2/r-"), 0);
    EXPECT_EQ(lsrv::RepositoryTopic(std::string(82, ' ')).compare(0, 10, "tarn/v2/h-"), 0);
    std::string every;
    for (int i = 0; i < 1024; ++i) every.push_back(static_cast<char>(i & 0xff));
    const std::string t = lsrv::RepositoryTopic(every);
    EXPECT_TRUE(std::regex_match(t, kPortable)) << t;
    EXPECT_NE(t, lsrv::RepositoryTopic(every + "x"));

    EXPECT_EQ(t, "tarn/v2/h-" + lsrv::Sha256Hex(every));
}

TEST(Sequence, NumbersRunOnPerTopicAndNeverRepeat) {
    lsrv::SequenceCounter c;
    EXPECT_EQ(c.Next("a"), 1u);
    EXPECT_EQ(c.Next("a"), 2u);
    EXPECT_EQ(c.Next("b"), 3u);  // a new topic starts above every number given
    EXPECT_EQ(c.Next("a"), 3u);
    EXPECT_EQ(c.Next("b"), 4u);
}

TEST(Sequence, ReceiverDropsCopiesAndCountsGaps) {
    lsrv::SequenceTracker t;
    const struct {
        const char* topic;
        const char* origin;
        uint64_t seq;
        bool deliver;
        uint64_t missed;
    } steps[] = {
        {"t", "A", 5, true, 0},  // first heard: nothing to compare with
        {"t", "A", 6, true, 0},
        {"t", "A", 6, false, 0},  // a redelivery
        {"t", "A", 4, true, 0},   // older, never seen: taken (no mark makes a number look old)
        {"t", "A", 4, false, 0},  // a copy of it
        {"t", "A", 10, true, 3},  // 7, 8, 9 never came
        {"t", "B", 10, true, 0},  // origins are apart
        {"u", "A", 1, true, 0},   // and topics
        {"t", "A", 11, true, 0},
    };
    for (auto& s : steps) {
        auto v = t.Accept(s.topic, s.origin, s.seq);
        EXPECT_EQ(v.deliver, s.deliver) << s.topic << " " << s.origin << " " << s.seq;
        EXPECT_EQ(v.missed, s.missed) << s.topic << " " << s.origin << " " << s.seq;
    }
    // After unsubscribing, what was not heard is not a loss.
    t.Forget("t");
    auto v = t.Accept("t", "A", 50);
    EXPECT_TRUE(v.deliver);
    EXPECT_EQ(v.missed, 0u);
    EXPECT_EQ(t.Accept("u", "A", 3).missed, 1u);
}

TEST(ClusterConfig, NodesAndKeepaliveBySection) {
    lsrvunit::CapturedLog cap;
    std::istringstream in("keepalive = 7\n"
                          "node = 127.0.0.9\n"  // 2: not in a section
                          "[mqtt://bus]\n"
                          "node = 127.0.0.1:4001\n"
                          "node = mqtt://127.0.0.2\n"
                          "node = bad host\n"  // 6
                          "[mqtts://secure]\n"
                          "node = 10.0.0.1\n"
                          "node = mqtt://10.0.0.2:99\n"
                          "keepalive = 3\n"  // 10: below what the client library takes
                          "[plain]\n"
                          "keepalive = 60\n");
    const lsrv::NetConfig cfg = lsrv::ParseConfig(in, "cluster.conf", cap.log);

    auto keys = [](const lsrv::BrokerSettings& s) {
        std::vector<std::string> k;
        for (auto& a : s.nodes) k.push_back(a.Key());
        return k;
    };
    const auto& bus = cfg.For("mqtt://bus:1883");
    EXPECT_EQ(keys(bus), (std::vector<std::string>{"mqtt://127.0.0.1:4001", "mqtt://127.0.0.2:1883"}));
    EXPECT_EQ(bus.keepalive, 7);
    // A node without a scheme is reached as its section's name is.
    const auto& secure = cfg.For("mqtts://secure:8883");
    EXPECT_EQ(keys(secure), (std::vector<std::string>{"mqtts://10.0.0.1:8883", "mqtt://10.0.0.2:99"}));
    EXPECT_EQ(secure.keepalive, 7);
    EXPECT_TRUE(cfg.For("mqtt://plain:1883").nodes.empty());
    EXPECT_EQ(cfg.For("mqtt://plain:1883").keepalive, 60);
    EXPECT_TRUE(cfg.defaults.nodes.empty());
    EXPECT_EQ(cfg.For("mqtt://other:1883").keepalive, 7);

    EXPECT_EQ(cap.sink.lines.size(), 3u) << cap.sink.All();
    for (const char* line : {"line 2:", "line 6:", "line 10:"}) EXPECT_TRUE(cap.sink.Has(line)) << line;
}

}  // namespace
