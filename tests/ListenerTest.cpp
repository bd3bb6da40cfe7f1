// The listener thread: its start, its end, the destructor's wait, and the
// host's callback misbehaving.
#include <gtest/gtest.h>

#include <ostream>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <future>
#include <new>
#include <stdexcept>
#include <thread>

#include "support/TestSupport.h"
#include "tarnmsg61/Frame.h"
#include "testkit/ProcInfo.h"

#if !defined(_WIN32)
#include <sys/syscall.h>
#endif
#if defined(__GLIBC__)
#include <malloc.h>
#endif

using namespace tt;
using plat::faults::Call;

#if defined(__GLIBC__)
// Long text storage as CString makes it (new[], 1 MiB or more), on threads
// other than the test's own (the listener's): how much is held, how many
// blocks were made. Both ends counted by the allocator's own size.
namespace {
constexpr size_t kBigBlock = size_t{1} << 20;
std::atomic<long long> g_bigHeld{0};
std::atomic<int> g_bigMade{0};
std::atomic<std::thread::id> g_testThread{};
bool Counted(void* p) {
    return p && malloc_usable_size(p) >= kBigBlock && std::this_thread::get_id() != g_testThread.load();
}
}  // namespace

// The replacements themselves pair new[] with the plain operator's storage.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new[](size_t n) {
    void* p = ::operator new(n);
    if (Counted(p)) {
        g_bigHeld += static_cast<long long>(malloc_usable_size(p));
        ++g_bigMade;
    }
    return p;
}
void operator delete[](void* p) noexcept {
    if (Counted(p)) g_bigHeld -= static_cast<long long>(malloc_usable_size(p));
    ::operator delete(p);
}
void operator delete[](void* p, size_t) noexcept { operator delete[](p); }
#pragma GCC diagnostic pop
#endif

namespace {

const std::vector<std::string> kQuickDestruction = {
    "Client destructor.\n", "Listener destructor\n", "Waiting for Listener thread to terminate\n",
    "Listener destructor complete\n", "Client destructor complete.\n"};

long long MillisToDestroy(std::unique_ptr<TestClient>& client) {
    auto t0 = Clock::now();
    client.reset();
    return std::chrono::duration_cast<milliseconds>(Clock::now() - t0).count();
}

TEST_F(LinkedTest, DestroyingWhileTheThreadWaitsInAReceiveIsImmediate) {
    diag.Clear();
    EXPECT_LT(MillisToDestroy(client), 1000);
    EXPECT_EQ(diag.Lines(), kQuickDestruction);
    EXPECT_TRUE(peer.Silent(milliseconds(200)));  // the peer sees the close
}

TEST_F(LinkedTest, TheLServerClosingLeavesTheClientInoperative) {
    peer.CloseConnection();
    ASSERT_TRUE(client->WaitState(BINOP));
    int sends = plat::faults::Calls(Call::send);
    CString s("x");
    client->NotifyAll(s, 0);
    client->SetState(BNET);
    EXPECT_EQ(client->State(), BINOP);
    EXPECT_EQ(plat::faults::Calls(Call::send), sends);
    EXPECT_TRUE(client->IsConnected());  // the socket waits for the destructor
    diag.Clear();
    int closes = plat::faults::Calls(Call::closesocket);
    EXPECT_LT(MillisToDestroy(client), 1000);
    EXPECT_EQ(diag.Lines(), kQuickDestruction);
    EXPECT_EQ(plat::faults::Calls(Call::closesocket), closes + 1);
    EXPECT_EQ(plat::faults::OpenStartups(), 0);
}

// A thread that ends before the constructor reports BOFF leaves the
// client BINOP, never BOFF again.
TEST(ListenerStartTest, AnEarlyEndIsNeverOverwrittenByBoff) {
    TT_REQUIRE_LOOPBACK_HOST();
    FaultScope faults;
    Customer customer;
    Peer peer;
    for (int i = 0; i < 20; ++i) {
        std::thread closer([&] {
            if (peer.Accept()) peer.CloseConnection();
        });
        TestClient client(&customer, peer.Port());
        closer.join();
        // The constructor's own store came before it returned: BINOP now
        // means BINOP for good.
        ASSERT_TRUE(client.WaitState(BINOP));
        CString s("BNET");
        client.SetState(BNET);
        EXPECT_EQ(client.State(), BINOP);
    }
}

TEST(ListenerStartTest, ThreadNotCreated) {
    TT_REQUIRE_LOOPBACK_HOST();
    FaultScope faults;
    DiagCapture diag;
    Customer customer;
    Peer peer;
    plat::faults::Fail(Call::CreateThread, static_cast<int>(plat::ERROR_NOT_ENOUGH_MEMORY));
    std::unique_ptr<TestClient> client(new TestClient(&customer, peer.Port()));
    EXPECT_EQ(client->State(), BINOP);
    EXPECT_FALSE(client->IsConnected());
    EXPECT_TRUE(diag.Has("FAILED to create listener thread\n"));
    ASSERT_TRUE(peer.Accept());
    EXPECT_TRUE(peer.Silent(milliseconds(500)));  // closed by the client
    diag.Clear();
    EXPECT_LT(MillisToDestroy(client), 1000);
    EXPECT_EQ(diag.Count(".\n"), 0);
}

TEST(ListenerStartTest, ThreadNotResumedIsEndedByForceAfterTheFullWait) {
    TT_REQUIRE_LOOPBACK_HOST();
    FaultScope faults;
    DiagCapture diag;
    Customer customer;
    Peer peer;
    plat::faults::VirtualSleep(true);
    plat::faults::Fail(Call::ResumeThread, static_cast<int>(plat::ERROR_INVALID_HANDLE));
    std::unique_ptr<TestClient> client(new TestClient(&customer, peer.Port()));
    EXPECT_EQ(client->State(), BINOP);
    EXPECT_TRUE(diag.Has("FAILED to start listener thread\n"));
    diag.Clear();
    client.reset();
    std::vector<std::string> expected = {"Client destructor.\n", "Listener destructor\n",
                                         "Waiting for Listener thread to terminate\n"};
    for (int i = 0; i < 50; ++i) expected.push_back(".\n");
    for (const char* l : {"Thread timed out\n", "Forcing TerminateThread\n", "Listener destructor complete\n",
                          "Client destructor complete.\n"})
        expected.push_back(l);
    EXPECT_EQ(diag.Lines(), expected);
    EXPECT_EQ(plat::faults::Sleeps(), std::vector<plat::DWORD>(50, 100));
}

TEST_F(LinkedTest, ACallbackStillRunningAfterTheWaitIsAbandoned) {
    plat::faults::VirtualSleep(true);
    std::promise<void> entered;
    // A polled flag, not a future: on Windows the thread is killed while it
    // waits, and a wait object whose waiter was killed is unusable.
    std::atomic<bool> go{false}, returned{false};
    std::atomic<long> thread{0};
    customer.onBroadcast = [&](const std::string&) {
        thread = tk::CurrentThreadId();
        entered.set_value();
        while (!go.load()) std::this_thread::sleep_for(milliseconds(1));
        returned = true;
    };
    ASSERT_TRUE(peer.WriteBroadcast("slow"));
    entered.get_future().wait();
    diag.Clear();
    client.reset();
    EXPECT_EQ(diag.Count(".\n"), 50);
    EXPECT_TRUE(diag.Has("Thread timed out\n"));
    EXPECT_TRUE(diag.Has("Forcing TerminateThread\n"));
    go = true;
#if defined(_WIN32)
    // TerminateThread really ends the thread: the callback never returns.
    EXPECT_FALSE(WaitUntil([&] { return returned.load(); }, milliseconds(200)));
#else
    // The callback returns into a library whose client is gone: the thread
    // must end without touching it.
    EXPECT_TRUE(WaitUntil([&] { return returned.load(); }));
#endif
    // The hook may go only once its thread has left it.
    EXPECT_TRUE(WaitUntil([&] { return tk::ThreadEnded(thread); }));
    customer.onBroadcast = nullptr;
}

TEST_F(LinkedTest, ACallbackMayMakeRequests) {
    customer.onBroadcast = [&](const std::string& text) {
        CString s(("echo " + text).c_str());
        client->NotifyAll(s, 1);
    };
    ASSERT_TRUE(peer.WriteBroadcast("ping"));
    Decoded d = Next();
    EXPECT_EQ(d.nType, 107);
    EXPECT_EQ(d.fields, std::vector<std::string>{"echo ping"});
    customer.onBroadcast = nullptr;
}

struct Thrown {
    const char* name;
    std::function<void()> raise;
};

// Names the case in test listings.
void PrintTo(const Thrown& c, std::ostream* os) { *os << c.name; }

class CallbackErrorTest : public LinkedTest, public ::testing::WithParamInterface<Thrown> {};

TEST_P(CallbackErrorTest, EndsTheLinkNotTheProcess) {
    customer.onBroadcast = [&](const std::string&) { GetParam().raise(); };
    ASSERT_TRUE(peer.WriteBroadcast("boom"));
    ASSERT_TRUE(client->WaitState(BINOP));
    EXPECT_TRUE(WaitUntil([&] { return diag.Has("ERROR listener thread stopped by an error - going BINOP\n"); }));
    diag.Clear();
    EXPECT_LT(MillisToDestroy(client), 1000);
    EXPECT_EQ(diag.Lines(), kQuickDestruction);
    customer.onBroadcast = nullptr;
}

INSTANTIATE_TEST_SUITE_P(
    Errors, CallbackErrorTest,
    ::testing::Values(Thrown{"exception", [] { throw std::runtime_error("host bug"); }},
                      Thrown{"outOfMemory", [] { throw std::bad_alloc(); }},
                      Thrown{"notAnException", [] { throw 42; }}),
    [](const ::testing::TestParamInfo<Thrown>& info) { return std::string(info.param.name); });

TEST_F(LinkedTest, DestroyingTheClientFromItsOwnCallbackEndsTheLinkWithoutWaiting) {
    std::atomic<bool> done{false};
    std::atomic<long long> took{-1};
    TestClient* raw = client.release();
    std::atomic<long> thread{0};
    customer.onBroadcast = [&](const std::string&) {
        thread = tk::CurrentThreadId();
        auto t0 = Clock::now();
        delete raw;
        took = std::chrono::duration_cast<milliseconds>(Clock::now() - t0).count();
        done = true;
    };
    diag.Clear();
    ASSERT_TRUE(peer.WriteBroadcast("bye"));
    ASSERT_TRUE(WaitUntil([&] { return done.load(); }));
    EXPECT_LT(took.load(), 1000);
    EXPECT_EQ(diag.Count(".\n"), 0);
    EXPECT_FALSE(diag.Has("Forcing TerminateThread\n"));
    EXPECT_TRUE(diag.Has("Client destructor complete.\n"));
    EXPECT_TRUE(peer.Silent(milliseconds(200)));  // closed
    // The thread unwinds and ends; only then may its hook go.
    EXPECT_TRUE(WaitUntil([&] { return tk::ThreadEnded(thread); }));
    customer.onBroadcast = nullptr;
}

TEST(ListenerChurnTest, ClientsComeAndGoWhileBroadcastsStreamIn) {
    TT_REQUIRE_LOOPBACK_HOST();
    FaultScope faults;
    DiagCapture diag;
    Customer customer;
    Peer peer;
    std::atomic<bool> stop{false};
    std::thread streamer([&] {
        std::string msg;
        while (!stop) {
            if (!peer.Accept(milliseconds(200))) continue;
            while (!stop && peer.WriteBroadcast("tick")) {
            }
        }
    });
    for (int i = 0; i < 30; ++i) {
        size_t before = customer.Count();
        std::unique_ptr<TestClient> client(new TestClient(&customer, peer.Port()));
        ASSERT_TRUE(customer.WaitFor(before + 1));
        EXPECT_LT(MillisToDestroy(client), 1000);
    }
    stop = true;
    streamer.join();
#if defined(TARN_TEST_SANITIZED)
    // Many times slower, beside a loaded machine a callback may outlast the
    // destructor's first 100 ms: polls then, but never the forced end.
    EXPECT_FALSE(diag.Has("Forcing TerminateThread\n"));
#else
    EXPECT_EQ(diag.Count(".\n"), 0);
#endif
    EXPECT_EQ(plat::faults::OpenStartups(), 0);
}

}  // namespace

namespace {

// The reader failing on its own: the link ends as a closed connection does.
// Whole frames are read where they arrive; a frame's beginning that must
// wait for its rest needs a buffer, and without one the link ends.
TEST_F(LinkedTest, NoBufferForAFrameEndsTheLink) {
    plat::faults::Fail(Call::MemAlloc, 0);
    ASSERT_TRUE(peer.Write(std::string("\x00\x14TM1 100", 9)));  // 20 bytes announced, 7 sent
    EXPECT_TRUE(client->WaitState(BINOP));
    EXPECT_EQ(customer.Count(), 0u);
}

#if !defined(TARN_TEST_SANITIZED)
// Highest resident set size of this process so far, in KiB (0 where unknown).
long PeakKiB() {
    long kib = 0;
#if defined(__linux__)
    FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return 0;
    char line[256];
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "VmHWM: %ld", &kib) == 1) break;
    std::fclose(f);
#endif
    return kib;
}
#endif

// A peer that never finishes its message: the listener gives up at the
// bound, as on a lost connection, instead of growing without end.
TEST_F(LinkedTest, AnEndlessMessageEndsTheLinkAtTheBound) {
    struct EndSeen : CTarnStateObserver {
        std::atomic<int> reason{0};
        void StateChanged(int nState, int nReason) override {
            if (nState == BINOP) reason.store(nReason);
        }
    } seen;
    client->SetStateObserver(&seen);
    std::string frame(tarnframe::kMaxFrameSize, '\0');
    const std::string piece(tarnframe::kPieceSize, 'p');
    tarnframe::WriteFrame(&frame[0], piece.data(), piece.size(), true);
#if !defined(TARN_TEST_SANITIZED)
    const long before = PeakKiB();
#endif
    std::atomic<size_t> written{0};
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        // Twice the bound at most, so that a listener without one ends the test too.
        while (!stop.load() && written.load() < 2 * tarnframe::kMaxMessageBytes && peer.Write(frame))
            written += frame.size();
    });
    EXPECT_TRUE(client->WaitState(BINOP, milliseconds(30000)));
    stop = true;
    const size_t at = written.load();
    EXPECT_EQ(diag.Count("Message from LServer too long - going BINOP\n"), 1);
    EXPECT_EQ(seen.reason.load(), TARN_REASON_TOO_LONG);
    client.reset();  // closes the link: a write blocked on full buffers fails
    writer.join();
    EXPECT_GE(at, tarnframe::kMaxMessageBytes);  // not before the bound
    EXPECT_EQ(customer.Count(), 0u);
#if !defined(TARN_TEST_SANITIZED)
    if (before > 0) {
        const long grown = PeakKiB() - before;
        EXPECT_LT(grown, static_cast<long>(tarnframe::kMaxMessageBytes / 1024 * 2));
        std::printf("peak resident set grew by %ld KiB\n", grown);
    }
#endif
}

TEST_F(LinkedTest, AFailingReceiveEndsTheLink) {
    // Whether the thread already waits in a receive or is about to: the
    // broadcast wakes it, and the next receive at the latest fails.
    plat::faults::Fail(Call::recv, plat::WSAECONNRESET);
    ASSERT_TRUE(peer.WriteBroadcast("one"));
    EXPECT_TRUE(client->WaitState(BINOP));
    EXPECT_LE(customer.Count(), 1u);
}

TEST_F(LinkedTest, ReleasingTheLinkCountsAsDoneEvenWhenTheCallsFail) {
    plat::faults::Fail(Call::WSACleanup, plat::WSANOTINITIALISED);
    diag.Clear();
    client->DisconnectFromLServer();
    EXPECT_FALSE(client->IsConnected());
    EXPECT_EQ(client->State(), BINOP);
    EXPECT_TRUE(diag.Lines().empty());  // no line on this path
    EXPECT_LT(MillisToDestroy(client), 1000);
    plat::WSACleanup();  // the start-up that the failed clean-up kept
}

}  // namespace

namespace {

// ---- the poll before the receive ---------------------------------------------

#define TT_REQUIRE_TWO_CORES()                                                       \
    do {                                                                             \
        if (std::thread::hardware_concurrency() < 2)                                 \
            GTEST_SKIP() << "on one core the listener never polls";                  \
    } while (0)

// One broadcast at a time, each written once the last has been handled,
// for `rounds` rounds or until the listener has polled `polls` more times.
// Such waits are short: the listener starts polling before it blocks.
bool PingPong(Peer& peer, Customer& customer, int rounds, int polls = 0) {
    const int before = plat::faults::Calls(Call::ioctlsocket);
    for (int i = 0; i < rounds; ++i) {
        const size_t n = customer.Count();
        if (!peer.WriteBroadcast("t") || !customer.WaitFor(n + 1)) return false;
        if (polls > 0 && plat::faults::Calls(Call::ioctlsocket) >= before + polls) return true;
    }
    return polls == 0;
}

// Until the listener polls: a few short waits turn it on, on any machine
// that is not starved for seconds.
bool StartPolling(Peer& peer, Customer& customer) { return PingPong(peer, customer, 20000, 1); }

TEST_F(LinkedTest, AListenerThatGoesQuietStopsPollingAndBlocks) {
    TT_REQUIRE_TWO_CORES();
    std::atomic<long> tid{0};
    customer.onBroadcast = [&](const std::string&) { tid = tk::CurrentThreadId(); };
    ASSERT_TRUE(StartPolling(peer, customer));
    // Nothing comes now: within the poll's bound the thread sleeps in its
    // receive, and polls no more.
#if defined(_WIN32)
    EXPECT_TRUE(WaitUntil([&] {
        const int polls = plat::faults::Calls(Call::ioctlsocket);
        std::this_thread::sleep_for(milliseconds(20));
        return plat::faults::Calls(Call::ioctlsocket) == polls;
    }));
#else
    EXPECT_TRUE(WaitUntil([&] { return tk::BlockedIn(0, static_cast<int>(tid.load()), SYS_recvfrom); }));
#endif
    const int polls = plat::faults::Calls(Call::ioctlsocket);
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_EQ(plat::faults::Calls(Call::ioctlsocket), polls);
    // And it still takes in what comes next.
    const size_t n = customer.Count();
    ASSERT_TRUE(peer.WriteBroadcast("later"));
    EXPECT_TRUE(customer.WaitFor(n + 1));
    client.reset();  // its thread gone, the hook may go
    customer.onBroadcast = nullptr;
}

TEST_F(LinkedTest, DestroyingWhileTheListenerPollsIsImmediate) {
    TT_REQUIRE_TWO_CORES();
    ASSERT_TRUE(StartPolling(peer, customer));
    // A paced stream keeps every wait short, so the listener spends them
    // polling; the client goes in the middle of it.
    std::atomic<bool> stop{false};
    std::thread streamer([&] {
        while (!stop.load() && peer.WriteBroadcast("tick")) std::this_thread::sleep_for(std::chrono::microseconds(50));
    });
    const int polls = plat::faults::Calls(Call::ioctlsocket);
    EXPECT_TRUE(WaitUntil([&] { return plat::faults::Calls(Call::ioctlsocket) > polls + 100; }));
    diag.Clear();
    const long long took = MillisToDestroy(client);
    stop = true;
    streamer.join();
    EXPECT_LT(took, 1000);
    std::vector<std::string> lines = diag.Lines();  // less the broadcasts still coming in
    lines.erase(std::remove(lines.begin(), lines.end(), "Received Broadcast\n"), lines.end());
    EXPECT_EQ(lines, kQuickDestruction);
}

// A layer that cannot tell what is waiting costs the wake-ups the poll
// saves, nothing more: the receive goes on as before, and the poll is not
// tried again on that link.
TEST_F(LinkedTest, AFailingPollFallsBackToTheBlockingReceive) {
    TT_REQUIRE_TWO_CORES();
    plat::faults::Fail(Call::ioctlsocket, plat::WSAENETDOWN, 1, 0);
    ASSERT_TRUE(StartPolling(peer, customer));
    ASSERT_TRUE(PingPong(peer, customer, 100));
    EXPECT_EQ(client->State(), BOFF);
    EXPECT_EQ(plat::faults::Calls(Call::ioctlsocket), 1);
}

#if defined(TARN_TEST_DEVTRACE)
// A long broadcast (gathered into the callback's storage, the path the
// release takes too) shows whole as well.
TEST_F(LinkedTest, TheDeveloperTraceShowsEachMessageInSlicesOf500) {
    for (size_t length : {size_t(1234), size_t(70000)}) {
        diag.Clear();
        std::string text(length, 'q');
        const size_t before = customer.Count();
        ASSERT_TRUE(peer.WriteBroadcast(text));
        ASSERT_TRUE(customer.WaitFor(before + 1));
        EXPECT_EQ(customer.Received().back(), text);
        std::string expected = "\nListen - got message " + BuildText(BCMSG_BROADCAST, {text}) + "\nPassing to client...\n";
        std::vector<std::string> slices;
        for (const std::string& l : diag.DevLines())
            if (!slices.empty() || l.rfind("\nListen - got message ", 0) == 0) slices.push_back(l);
        std::string joined;
        size_t n = 0;
        for (; n < slices.size() && joined.size() < expected.size(); ++n) {
            EXPECT_LE(slices[n].size(), 500u);
            joined += slices[n];
        }
        EXPECT_TRUE(joined == expected) << length;
        EXPECT_EQ(n, (expected.size() + 499) / 500) << length;
    }
}
#endif

}  // namespace

#if defined(__GLIBC__)
namespace {

// A run of long broadcasts is gathered into the storage of the one before,
// memory already backed, instead of fresh memory faulted in page by page;
// storage past the cap, or unused for a while, or of a link that ended is
// given back.
TEST_F(LinkedTest, ALongBroadcastsStorageServesTheNextOneWithinBounds) {
    g_testThread = std::this_thread::get_id();
    [[maybe_unused]] const int made = g_bigMade.load();
    const size_t kLong = size_t{10} << 20;
    // The long one, if any, then two short ones: once the second is in,
    // the listener has decided about the storage after the first.
    auto send = [&](size_t length) {
        const size_t before = customer.Count();
        if (length) {
            ASSERT_TRUE(peer.WriteBroadcast(std::string(length, 'L')));
        }
        ASSERT_TRUE(peer.WriteBroadcast("s"));
        ASSERT_TRUE(peer.WriteBroadcast("s"));
        ASSERT_TRUE(customer.WaitFor(before + (length ? 3 : 2), milliseconds(20000)));
        if (length) {
            EXPECT_EQ(customer.Received()[before].size(), length);
        }
    };
    send(kLong);
    EXPECT_GE(g_bigHeld.load(), static_cast<long long>(kLong));
    send(kLong);
#if !defined(TARN_TEST_DEVTRACE)  // the trace copies each message whole
    EXPECT_EQ(g_bigMade.load() - made, 1) << "the second long broadcast took fresh storage";
#endif
    send(2 * kLong);  // its storage is past the cap
    EXPECT_EQ(g_bigHeld.load(), 0);
#if !defined(TARN_TEST_DEVTRACE)
    EXPECT_EQ(g_bigMade.load() - made, 2);
#endif
    send(kLong);
    EXPECT_GE(g_bigHeld.load(), static_cast<long long>(kLong));
    std::this_thread::sleep_for(milliseconds(2200));  // no long broadcast for longer than it is kept
    send(0);
    EXPECT_EQ(g_bigHeld.load(), 0);
    send(kLong);
    EXPECT_GE(g_bigHeld.load(), static_cast<long long>(kLong));
    peer.CloseConnection();
    ASSERT_TRUE(client->WaitState(BINOP));
    EXPECT_TRUE(WaitUntil([] { return g_bigHeld.load() == 0; }, milliseconds(2000)));
    g_testThread = std::thread::id();
}

}  // namespace
#endif
