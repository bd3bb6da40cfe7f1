// Who holds back whom: a sender is read again only when every receiver
// that held it has drained.
#include <gtest/gtest.h>

#include "Flow.h"
#include "OutQueue.h"

using lsrv::FlowGate;
using U = std::vector<uint64_t>;

TEST(FlowGate, ASenderResumesOnlyWhenEveryHolderReleases) {
    FlowGate g;
    EXPECT_TRUE(g.Hold(10, 1)) << "first hold stops the sender";
    EXPECT_FALSE(g.Hold(10, 1)) << "the same receiver again changes nothing";
    EXPECT_FALSE(g.Hold(20, 1)) << "already stopped";
    EXPECT_TRUE(g.Hold(20, 2));
    EXPECT_TRUE(g.Hold(20, 3));
    EXPECT_EQ(g.Holding(10), 1u);
    EXPECT_EQ(g.Holding(20), 3u);

    EXPECT_EQ(g.Release(10), U{}) << "sender 1 is still held by 20";
    EXPECT_TRUE(g.Held(1));
    EXPECT_EQ(g.Release(20), (U{1, 2, 3})) << "in the order they were held";
    EXPECT_FALSE(g.Held(1));
    EXPECT_EQ(g.Release(20), U{}) << "nothing twice";

    // A sender that goes away is released nowhere later; a receiver that
    // goes away releases what it held.
    g.Hold(30, 4);
    g.Hold(30, 5);
    g.Hold(40, 5);
    g.Forget(4);
    EXPECT_FALSE(g.Held(4));
    EXPECT_EQ(g.Release(30), U{}) << "5 is still held by 40";
    EXPECT_EQ(g.Release(40), U{5});
    EXPECT_EQ(g.Holding(30), 0u);

    // A session may hold itself back (its own answers fill its queue).
    EXPECT_TRUE(g.Hold(6, 6));
    EXPECT_EQ(g.Release(6), U{6});
}

// Full past a high mark, drained only at or below both low marks: between
// them the queue stays as it was, so that senders are not woken per message.
TEST(OutQueue, HighAndLowMarks) {
    auto msg = [](size_t n) {
        const std::string s(n, 'm');
        return std::make_shared<const lsrv::EncodedMessage>(s.data(), s.size());
    };
    const size_t each = msg(100)->size();
    struct Case {
        const char* what;
        size_t highBytes, highMessages, lowBytes, lowMessages;
        size_t fullAt;     // messages pushed when it first reads full
        size_t drainedAt;  // messages left when it first reads drained
    } cases[] = {
        {"messages", 1u << 20, 4, 1u << 20, 2, 5, 2},
        {"bytes", 3 * each, 100, each, 100, 4, 1},
        {"both low marks must be met", 1u << 20, 4, 0, 100, 5, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        lsrv::OutQueue q(1u << 30, 1000);
        q.SetMarks(c.highBytes, c.highMessages, c.lowBytes, c.lowMessages);
        size_t n = 0;
        while (!q.Full()) {
            ASSERT_TRUE(q.Push(msg(100)));
            ++n;
        }
        EXPECT_EQ(n, c.fullAt);
        while (!q.Drained()) q.Consumed(each);
        EXPECT_EQ(q.Messages(), c.drainedAt);
    }
}
