// The outgoing queue: its two bounds and what a partial write leaves.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "OutQueue.h"

using lsrv::Bytes;
using lsrv::EncodedMessage;
using lsrv::OutQueue;

namespace {

// An encoded message (its frames) of the text.
Bytes Msg(const std::string& s) { return std::make_shared<const EncodedMessage>(s.data(), s.size()); }
std::string Raw(const Bytes& b) { return std::string(b->data(), b->size()); }

// What Gather offers, as one text.
std::string Offered(const OutQueue& q, size_t max = 1024) {
    std::vector<sys::Piece> iov(max);
    std::string out;
    const size_t n = q.Gather(iov.data(), max);
    for (size_t i = 0; i < n; ++i) out.append(iov[i].data, iov[i].size);
    return out;
}

}  // namespace

// A message is queued while the queue holds less than the byte bound and
// fewer than the message bound; the one that finds it full is refused.
TEST(OutQueue, BoundsOfBytesAndMessages) {
    const std::string big(100, 'b');
    const size_t each = Msg(big)->size();
    struct Case {
        const char* what;
        size_t maxBytes, maxMessages;
        size_t accepted;  // messages of `big` before the first refusal
    } cases[] = {
        {"bytes: the one that reaches the bound is still taken", 3 * each, 100, 3},
        {"bytes: one byte more lets a fourth in", 3 * each + 1, 100, 4},
        {"bytes: a single message may exceed the bound", 1, 100, 1},
        {"messages", 1u << 20, 5, 5},
        {"both: the first bound reached decides", 2 * each, 5, 2},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        OutQueue q(c.maxBytes, c.maxMessages);
        size_t n = 0;
        while (n < 1000 && q.Push(Msg(big))) ++n;
        EXPECT_EQ(n, c.accepted);
        EXPECT_EQ(q.Messages(), c.accepted);
        EXPECT_EQ(q.Bytes(), c.accepted * each);
        EXPECT_FALSE(q.Push(Msg("x"))) << "still full";
        // Room again once the front message is written out.
        q.Consumed(each);
        EXPECT_TRUE(q.Push(Msg("x")));
    }
}

// Writes that end anywhere: inside a message, on a boundary, across several.
// A message counts towards the bound until its last byte is out.
TEST(OutQueue, PartialWritesResumeWhereTheKernelStopped) {
    std::vector<Bytes> msgs;
    std::string all;
    for (const char* t : {"abc", "defgh", "i", "jklmnop"}) {
        msgs.push_back(Msg(t));
        all += Raw(msgs.back());
    }
    for (size_t first = 0; first <= all.size(); ++first) {
        for (size_t second = 0; first + second <= all.size(); ++second) {
            SCOPED_TRACE(std::to_string(first) + "+" + std::to_string(second));
            OutQueue q(1u << 20, 100);
            for (auto& m : msgs) ASSERT_TRUE(q.Push(m));
            std::string written;
            for (size_t w : {first, second}) {
                written += Offered(q).substr(0, w);
                q.Consumed(w);
                EXPECT_EQ(Offered(q), all.substr(written.size()));
                // Whole messages still (partly) queued.
                size_t sum = 0, whole = 0, left = 0;
                for (auto& m : msgs) {
                    sum += m->size();
                    if (sum > written.size()) ++left, whole += m->size();
                }
                EXPECT_EQ(q.Messages(), left);
                EXPECT_EQ(q.Bytes(), whole);
            }
            written += Offered(q);
            q.Consumed(all.size() - first - second);
            EXPECT_EQ(written, all);
            EXPECT_TRUE(q.Empty());
            EXPECT_EQ(q.Bytes(), 0u);
        }
    }
}

TEST(OutQueue, GatherIsBoundedAndClearForgetsTheOffset) {
    OutQueue q(1u << 20, 5000);
    std::vector<Bytes> msgs;
    for (int i = 0; i < 3000; ++i) {
        msgs.push_back(Msg(std::string(1, static_cast<char>('a' + i % 26))));
        ASSERT_TRUE(q.Push(msgs.back()));
    }
    std::vector<sys::Piece> iov(1024);
    EXPECT_EQ(q.Gather(iov.data(), iov.size()), 1024u);
    EXPECT_EQ(q.Gather(iov.data(), 7), 7u);
    q.Consumed(2999 * msgs[0]->size());
    EXPECT_EQ(Offered(q), Raw(msgs.back()));

    // One shared buffer in two queues: each keeps its own offset.
    Bytes shared = Msg("shared");
    OutQueue a(100, 10), b(100, 10);
    a.Push(shared);
    b.Push(shared);
    a.Consumed(3);
    EXPECT_EQ(Offered(a), Raw(shared).substr(3));
    EXPECT_EQ(Offered(b), Raw(shared));

    a.Clear();
    EXPECT_TRUE(a.Empty());
    EXPECT_EQ(a.Bytes(), 0u);
    Bytes next = Msg("next");
    a.Push(next);
    EXPECT_EQ(Offered(a), Raw(next)) << "no offset left over from before";
}
