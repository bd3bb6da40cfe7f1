// A connection's outlet on a real loopback socket: what its writes leave
// behind, and the close that may come while a writer thread still sends.
#include <gtest/gtest.h>

#ifndef ASIO_STANDALONE
#define ASIO_STANDALONE
#endif
#include <asio.hpp>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "Config.h"
#include "Outlet.h"

using lsrv::Outlet;

namespace {

lsrv::Bytes Msg(size_t n) {
    const std::string s(n, 'm');
    return std::make_shared<const lsrv::EncodedMessage>(s.data(), s.size());
}

// A connected pair on 127.0.0.1: `out` (non-blocking, written by the
// outlet) and `in`, read by the test or not at all.
struct Pair {
    asio::io_context io;
    asio::ip::tcp::socket out{io}, in{io};
    Pair() {
        asio::ip::tcp::acceptor acc(io, {asio::ip::address_v4::loopback(), 0});
        out.connect(acc.local_endpoint());
        acc.accept(in);
        out.non_blocking(true);
    }
    // Reads everything that comes until n bytes are in.
    size_t Drain(size_t n) {
        std::vector<char> buf(1 << 16);
        size_t got = 0;
        while (got < n) got += in.read_some(asio::buffer(buf));
        return got;
    }
};

lsrv::Limits SmallMarks() {
    lsrv::Limits l;
    l.queueHighBytes = 64 << 10;
    l.queueLowBytes = 16 << 10;
    return l;
}

}  // namespace

// Full past the high mark once (the stall watch starts then), drained at
// the low mark; a peer that reads nothing leaves the write waiting for
// room, and no second write starts until room came.
TEST(Outlet, FullWaitingForRoomAndDrained) {
    Pair p;
    Outlet o(SmallMarks());
    std::atomic<uint64_t> writes{0};
    Outlet::Queued q = o.Push(Msg(40 << 10));
    EXPECT_TRUE(q.pushed);
    EXPECT_FALSE(q.full);
    q = o.Push(Msg(40 << 10));
    EXPECT_TRUE(q.full && q.becameFull);
    q = o.Push(Msg(40 << 10));
    EXPECT_TRUE(q.full);
    EXPECT_FALSE(q.becameFull) << "the watch starts once";
    Outlet::Clock::time_point since;
    EXPECT_TRUE(o.StalledSince(&since));

    // Far more than the socket takes while nobody reads.
    for (int i = 0; i < 400; ++i) o.Push(Msg(40 << 10));
    bool shortBacklog = true;
    ASSERT_TRUE(o.Begin(64 << 10, &shortBacklog));
    EXPECT_FALSE(shortBacklog);
    Outlet::Written w = o.Write(p.out.native_handle(), static_cast<size_t>(-1), &writes);
    EXPECT_EQ(w.end, Outlet::Written::kWouldBlock);
    EXPECT_FALSE(w.drained);
    EXPECT_FALSE(o.Begin(64 << 10, &shortBacklog)) << "waits for room";

    // The reader takes everything: the rest goes out and the queue drains.
    const size_t total = o.Bytes();
    std::thread reader([&] { p.Drain(403 * Msg(40 << 10)->size()); });
    bool drained = false;
    for (int round = 0; round < 100000 && o.Bytes() > 0; ++round) {
        o.RoomCame();
        if (!o.Begin(64 << 10, &shortBacklog)) continue;
        w = o.Write(p.out.native_handle(), static_cast<size_t>(-1), &writes);
        drained = drained || w.drained;
        if (w.end == Outlet::Written::kWouldBlock) std::this_thread::yield();
    }
    reader.join();
    EXPECT_GT(total, 0u);
    EXPECT_EQ(o.Bytes(), 0u);
    EXPECT_EQ(o.Messages(), 0u);
    EXPECT_TRUE(drained);
    EXPECT_FALSE(o.Full());
    EXPECT_FALSE(o.StalledSince(&since));
}

// Closing while a write is claimed leaves the socket to the write: Close
// says not now, the write then says closeNow and sends nothing more.
// Closing with no write under way may close at once, and nothing starts.
TEST(Outlet, CloseDuringAWriteIsLeftToTheWrite) {
    Pair p;
    std::atomic<uint64_t> writes{0};
    {
        Outlet o(SmallMarks());
        o.Push(Msg(1000));
        bool shortBacklog = false;
        ASSERT_TRUE(o.Begin(64 << 10, &shortBacklog));
        EXPECT_TRUE(shortBacklog);
        EXPECT_FALSE(o.Close()) << "a write is under way";
        const Outlet::Written w = o.Write(p.out.native_handle(), static_cast<size_t>(-1), &writes);
        EXPECT_TRUE(w.closeNow);
        EXPECT_EQ(writes.load(), 0u) << "nothing is sent once closed";
        EXPECT_EQ(o.Bytes(), 0u);
    }
    {
        Outlet o(SmallMarks());
        o.Push(Msg(1000));
        EXPECT_TRUE(o.Close());
        bool shortBacklog = false;
        EXPECT_FALSE(o.Begin(64 << 10, &shortBacklog));
        EXPECT_EQ(o.Bytes(), 0u);
    }
}

// A write capped by the pass leaves the rest for the next one; a write to
// a connection the peer reset fails with the reason, and no write starts
// after it.
TEST(Outlet, CappedAndFailedWrites) {
    std::atomic<uint64_t> writes{0};
    {
        Pair p;
        lsrv::Limits roomy;
        Outlet o(roomy);
        // More messages than one gathered write takes; a cap of one byte
        // stops after the first write.
        const int n = 3000;
        for (int i = 0; i < n; ++i) o.Push(Msg(10));
        const size_t total = o.Bytes();
        bool shortBacklog = false;
        ASSERT_TRUE(o.Begin(64 << 10, &shortBacklog));
        std::thread reader([&] { p.Drain(total); });
        const Outlet::Written w = o.Write(p.out.native_handle(), 1, &writes);
        EXPECT_EQ(w.end, Outlet::Written::kCapped);
        EXPECT_EQ(writes.load(), 1u);
        EXPECT_GT(o.Messages(), 0u);
        EXPECT_LT(o.Messages(), static_cast<size_t>(n));
        while (o.Bytes() > 0) {
            o.RoomCame();
            if (o.Begin(64 << 10, &shortBacklog)) o.Write(p.out.native_handle(), 1, &writes);
        }
        reader.join();
    }
    {
        Pair p;
        Outlet o(SmallMarks());
        // The peer goes away with unread input: its end resets the link.
        p.out.write_some(asio::buffer("x", 1));
        while (p.in.available() == 0) std::this_thread::yield();
        p.in.close();
        Outlet::Written w;
        bool shortBacklog = false;
        for (int i = 0; i < 100 && w.end != Outlet::Written::kFailed; ++i) {
            o.Push(Msg(4096));
            o.RoomCame();
            if (o.Begin(64 << 10, &shortBacklog)) w = o.Write(p.out.native_handle(), static_cast<size_t>(-1), &writes);
            std::this_thread::yield();
        }
        ASSERT_EQ(w.end, Outlet::Written::kFailed);
        EXPECT_FALSE(w.why.empty());
        EXPECT_EQ(o.Bytes(), 0u) << "what waited is dropped";
        o.Push(Msg(10));
        EXPECT_FALSE(o.Begin(64 << 10, &shortBacklog));
    }
}
