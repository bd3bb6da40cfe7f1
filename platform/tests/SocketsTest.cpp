/*
 * Runs plat's Winsock-style calls over real loopback TCP connections, and checks the byte-order
 * helper and the memory calls beside them. Tests on the SocketsTest fixture run with one start-up
 * held; the plain StartupTest cases do their own counting, and one of them needs the count to be
 * zero when it begins. A typical socket test makes a LoopbackListener, takes a connected socket
 * and the peer's raw descriptor from ConnectedPair, drives one end through plat and watches the
 * other with the test helpers. Error codes are read right after the failing call, on the same
 * thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "Loopback.h"
#include "testkit/ProcInfo.h"
#include "testkit/Wait.h"
#include "platform/Faults.h"
#include "platform/Platform.h"

using namespace std::chrono_literals;

namespace {

plat::sockaddr_in LoopbackAddress(std::uint16_t port) {
    plat::sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sin_family = plat::AF_INET;
    sa.sin_port = plat::htons(port);
    const unsigned char bytes[4] = {127, 0, 0, 1};
    // Copied byte by byte, so 127 lies at the lowest address whatever the host's byte order, which
    // is how a network-order address is laid out.
    std::memcpy(&sa.sin_addr.s_addr, bytes, 4);
    return sa;
}

int Connect(plat::SOCKET s, std::uint16_t port) {
    plat::sockaddr_in sa = LoopbackAddress(port);
    return plat::connect(s, reinterpret_cast<const plat::sockaddr*>(&sa), sizeof sa);
}

// One start-up for the test's life, released at its end.
class SocketsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Reset comes first, so rules left by an earlier test cannot affect the start-up below.
        plat::faults::Reset();
        plat::WSADATA data;
        ASSERT_EQ(plat::WSAStartup(0x0202, &data), 0);
    }
    // Clean-up succeeds only while a start-up is held, so a test that gave up the fixture's
    // start-up fails here.
    void TearDown() override { EXPECT_EQ(plat::WSACleanup(), 0); }

    // A socket connected to the listener, and the peer's descriptor.
    plat::SOCKET ConnectedPair(test::LoopbackListener& l, int* peer) {
        plat::SOCKET s = plat::socket(plat::AF_INET, plat::SOCK_STREAM, 0);
        EXPECT_NE(s, plat::INVALID_SOCKET);
        // One thread can connect and then accept: the kernel completes the handshake for a
        // listening socket before anyone accepts. ASSERT needs a void function, so failures here
        // are only recorded, and callers check the peer themselves before going on. Both ends are
        // the caller's to close.
        EXPECT_EQ(Connect(s, l.Port()), 0) << plat::WSAGetLastError();
        *peer = l.Accept();
        EXPECT_GE(*peer, 0);
        return s;
    }
};

// The low byte is the major version and the high byte the minor one, so 0x0302 asks for 2.3 and
// gets 0x0202, the highest on offer. The supported versions in the table come back as asked, and
// those below 1.1 are refused.
TEST(StartupTest, VersionsAndTheStartupCount) {
    struct Case {
        plat::WORD requested;
        int result;
        plat::WORD version;
    } cases[] = {
        {0x0102, 0, 0x0102},  // 2.1
        {0x0101, 0, 0x0101},  // 1.1
        {0x0202, 0, 0x0202},
        {0x0302, 0, 0x0202},  // 2.3: the highest we have
        {0x0003, 0, 0x0202},  // 3.0
        {0x0001, plat::WSAVERNOTSUPPORTED, 0},  // 1.0
        {0x0100, plat::WSAVERNOTSUPPORTED, 0},  // 0.1
    };
    // Later counts are compared with this one, so the test does not depend on starting from zero.
    const int before = plat::faults::OpenStartups();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.requested);
        plat::WSADATA data{};
        ASSERT_EQ(plat::WSAStartup(c.requested, &data), c.result);
        // A refused start-up leaves the count alone, so there is nothing to release and the
        // clean-up below is skipped.
        if (c.result != 0) {
            EXPECT_EQ(plat::faults::OpenStartups(), before);
            continue;
        }
        EXPECT_EQ(data.wVersion, c.version);
        EXPECT_EQ(data.wHighVersion, 0x0202);
        EXPECT_EQ(plat::faults::OpenStartups(), before + 1);
        EXPECT_EQ(plat::WSACleanup(), 0);
        EXPECT_EQ(plat::faults::OpenStartups(), before);
    }
}

TEST(StartupTest, NothingWorksWithoutAStartup) {
    // An assertion, because every failure expected below depends on no start-up being held.
    ASSERT_EQ(plat::faults::OpenStartups(), 0);
    EXPECT_EQ(plat::WSACleanup(), plat::SOCKET_ERROR);
    EXPECT_EQ(plat::WSAGetLastError(), plat::WSANOTINITIALISED);
    EXPECT_EQ(plat::socket(plat::AF_INET, plat::SOCK_STREAM, 0), plat::INVALID_SOCKET);
    EXPECT_EQ(plat::WSAGetLastError(), plat::WSANOTINITIALISED);
    // Start-ups are counted: two need two clean-ups.
    plat::WSADATA data;
    // Different versions still add to the same count; the third clean-up then finds it at zero and
    // fails.
    ASSERT_EQ(plat::WSAStartup(0x0101, &data), 0);
    ASSERT_EQ(plat::WSAStartup(0x0102, &data), 0);
    EXPECT_EQ(plat::WSACleanup(), 0);
    EXPECT_EQ(plat::WSACleanup(), 0);
    EXPECT_EQ(plat::WSACleanup(), plat::SOCKET_ERROR);
}

TEST_F(SocketsTest, SendAndReceiveOverLoopback) {
    test::LoopbackListener l;
    int peer = -1;
    plat::SOCKET s = ConnectedPair(l, &peer);
    ASSERT_GE(peer, 0);

    EXPECT_EQ(plat::send(s, "hello", 5, 0), 5);
    EXPECT_EQ(test::ReadSome(peer, 5), "hello");

    char buf[16];
    // Done while the peer is still open and silent, so the 0 comes from the length alone and the
    // call must not block. After the peer closes, a 0 for a non-empty buffer means end of stream.
    EXPECT_EQ(plat::recv(s, buf, 0, 0), 0);  // asks for nothing, gets nothing
    test::CloseFd(peer);
    EXPECT_EQ(plat::recv(s, buf, sizeof buf, 0), 0);  // orderly close
    EXPECT_EQ(plat::closesocket(s), 0);
}

TEST_F(SocketsTest, GatheredSendWritesEveryPieceInOrder) {
    test::LoopbackListener l;
    int peer = -1;
    plat::SOCKET s = ConnectedPair(l, &peer);
    ASSERT_GE(peer, 0);

    // More pieces than one system call takes, empty ones among them.
    std::string all;
    std::vector<std::string> parts;
    // Lengths cycle through 0 to 4, so 700 pieces hold 140 * 10 = 1400 bytes. The letter changes
    // from piece to piece, so lost or swapped pieces show in the comparison.
    for (int i = 0; i < 700; ++i) parts.push_back(std::string(static_cast<size_t>(i % 5), static_cast<char>('a' + i % 26)));
    std::vector<plat::WSABUF> pieces;
    for (auto& p : parts) {
        // The pieces point into the strings, so parts must be complete by now: growing it could
        // move short strings together with their characters.
        pieces.push_back({static_cast<unsigned long>(p.size()), &p[0]});
        all += p;
    }
    plat::DWORD sent = 0;
    EXPECT_EQ(plat::WSASend(s, pieces.data(), static_cast<plat::DWORD>(pieces.size()), &sent, 0, nullptr, nullptr), 0);
    EXPECT_EQ(sent, all.size());
    EXPECT_EQ(test::ReadSome(peer, all.size()), all);

    // Any non-null sixth argument counts as an overlapped request; &sent merely serves as such a
    // pointer.
    EXPECT_EQ(plat::WSASend(s, pieces.data(), 1, &sent, 0, &sent, nullptr), plat::SOCKET_ERROR);  // no overlapped sends
    test::CloseFd(peer);
    EXPECT_EQ(plat::closesocket(s), 0);
    EXPECT_EQ(plat::WSASend(s, pieces.data(), 1, &sent, 0, nullptr, nullptr), plat::SOCKET_ERROR);
}

TEST_F(SocketsTest, ConnectToAPortNobodyListensOnIsRefused) {
    std::uint16_t port;
    {
        // The listener supplies a port number and is gone at the end of the block, so nothing
        // listens there when Connect runs.
        test::LoopbackListener l;
        port = l.Port();
    }
    plat::SOCKET s = plat::socket(plat::AF_INET, plat::SOCK_STREAM, 0);
    ASSERT_NE(s, plat::INVALID_SOCKET);
    EXPECT_EQ(Connect(s, port), plat::SOCKET_ERROR);
    EXPECT_EQ(plat::WSAGetLastError(), plat::WSAECONNREFUSED);
    EXPECT_EQ(plat::closesocket(s), 0);
}

TEST_F(SocketsTest, ClosesocketWakesABlockedRecvAndRetiresTheHandle) {
    test::LoopbackListener l;
    int peer = -1;
    // Taken after the listener exists but before the pair, so of the descriptors opened later just
    // the peer's should remain once the socket is closed.
    const int fdsBefore = tk::CountFds();
    plat::SOCKET s = ConnectedPair(l, &peer);
    ASSERT_GE(peer, 0);

    // Zero means the thread has not yet given its id; the wait below tests that before asking
    // about the thread.
    std::atomic<long> tid{0};
    auto blocked = std::async(std::launch::async, [&] {
        char buf[64];
        tid = ::syscall(SYS_gettid);
        int r = plat::recv(s, buf, sizeof buf, 0);
        // The error is fetched on the thread that received, since the last error belongs to a
        // thread.
        return std::make_pair(r, plat::WSAGetLastError());
    });
    // Closed only once the receive sleeps in the kernel.
    EXPECT_TRUE(tk::WaitUntil([&] { return tid && tk::BlockedIn(0, static_cast<int>(tid), SYS_recvfrom); }));
    ASSERT_EQ(plat::closesocket(s), 0);

    // A future from std::async waits in its destructor, so failing at once with the receive still
    // blocked would hang the test instead of ending it.
    if (blocked.wait_for(2s) != std::future_status::ready) {
        test::CloseFd(peer);  // end of stream ends the receive, so the test can stop
        blocked.wait();
        FAIL() << "recv not woken by closesocket";
    }
    auto [result, error] = blocked.get();
    EXPECT_EQ(result, plat::SOCKET_ERROR);
    EXPECT_EQ(error, plat::WSAEINTR);
    // The last holder has let go: the descriptor is closed (only the peer's stays).
    EXPECT_EQ(tk::CountFds(), fdsBefore + 1);

    char buf[4];
    // The retired handle must be refused by receive, send and a second close alike.
    EXPECT_EQ(plat::recv(s, buf, sizeof buf, 0), plat::SOCKET_ERROR);
    EXPECT_EQ(plat::WSAGetLastError(), plat::WSAENOTSOCK);
    EXPECT_EQ(plat::send(s, "x", 1, 0), plat::SOCKET_ERROR);
    EXPECT_EQ(plat::WSAGetLastError(), plat::WSAENOTSOCK);
    EXPECT_EQ(plat::closesocket(s), plat::SOCKET_ERROR);
    EXPECT_EQ(plat::WSAGetLastError(), plat::WSAENOTSOCK);

    // The new socket may reuse the descriptor, never the handle.
    plat::SOCKET fresh = plat::socket(plat::AF_INET, plat::SOCK_STREAM, 0);
    ASSERT_NE(fresh, plat::INVALID_SOCKET);
    EXPECT_NE(fresh, s);
    // Tried again with a newer socket open: if the old handle followed a reused descriptor, this
    // would read from someone else's connection.
    EXPECT_EQ(plat::recv(s, buf, sizeof buf, 0), plat::SOCKET_ERROR);
    EXPECT_EQ(plat::WSAGetLastError(), plat::WSAENOTSOCK);
    EXPECT_EQ(plat::closesocket(fresh), 0);
    test::CloseFd(peer);
}

TEST_F(SocketsTest, SendToAClosedPeerFailsWithoutSigpipe) {
    std::signal(SIGPIPE, SIG_DFL);  // a SIGPIPE would end the test process
    test::LoopbackListener l;
    int peer = -1;
    plat::SOCKET s = ConnectedPair(l, &peer);
    ASSERT_GE(peer, 0);
    test::CloseFd(peer);

    // The first write may still be accepted; the reset fails a later one.
    int result = 0;
    // Data sent to a closed peer is answered with a reset, and the pause gives it time to arrive.
    // The loop stops at the first failure, or after 200 tries, about a second.
    for (int i = 0; i < 200 && result != plat::SOCKET_ERROR; ++i) {
        result = plat::send(s, "data", 4, 0);
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(result, plat::SOCKET_ERROR);
    int err = plat::WSAGetLastError();
    EXPECT_TRUE(err == plat::WSAECONNRESET || err == plat::WSAECONNABORTED) << err;
    EXPECT_EQ(plat::closesocket(s), 0);
}

TEST_F(SocketsTest, BadArgumentsOnAnOpenSocket) {
    plat::SOCKET s = plat::socket(plat::AF_INET, plat::SOCK_STREAM, 0);
    ASSERT_NE(s, plat::INVALID_SOCKET);
    plat::sockaddr_in sa = LoopbackAddress(1);
    // The family is valid here, so the short length of 8 is what must be refused. Next the length
    // is right and the family is wrong.
    EXPECT_EQ(plat::connect(s, reinterpret_cast<const plat::sockaddr*>(&sa), 8), plat::SOCKET_ERROR);
    EXPECT_EQ(plat::WSAGetLastError(), plat::WSAEFAULT);
    sa.sin_family = 23;
    EXPECT_EQ(plat::connect(s, reinterpret_cast<const plat::sockaddr*>(&sa), sizeof sa), plat::SOCKET_ERROR);
    EXPECT_EQ(plat::WSAGetLastError(), plat::WSAEAFNOSUPPORT);
    EXPECT_EQ(plat::closesocket(s), 0);
    EXPECT_EQ(plat::socket(23, plat::SOCK_STREAM, 0), plat::INVALID_SOCKET);
    EXPECT_EQ(plat::WSAGetLastError(), plat::WSAEAFNOSUPPORT);
}

TEST_F(SocketsTest, HostNameFitsOrFailsWithWsaefault) {
    char name[256];
    ASSERT_EQ(plat::gethostname(name, 255), 0);
    const int len = static_cast<int>(std::strlen(name));
    ASSERT_GT(len, 0);
    char exact[256];
    // The size must cover the terminator: a name of 4 characters fits in 5 bytes, while 4 bytes
    // must fail rather than give a cut-off name.
    EXPECT_EQ(plat::gethostname(exact, len + 1), 0);
    EXPECT_STREQ(exact, name);
    EXPECT_EQ(plat::gethostname(exact, len), plat::SOCKET_ERROR);
    EXPECT_EQ(plat::WSAGetLastError(), plat::WSAEFAULT);
}

// localhost comes from the hosts file: no query leaves the machine.
void ExpectLocalhost(const plat::hostent* h) {
    // Each pointer is checked before it is followed. A failed ASSERT leaves this helper, not the
    // test that called it.
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->h_addrtype, plat::AF_INET);
    EXPECT_EQ(h->h_length, 4);
    ASSERT_NE(h->h_addr_list, nullptr);
    ASSERT_NE(h->h_addr_list[0], nullptr);
    const unsigned char loop[4] = {127, 0, 0, 1};
    bool found = false;
    int n = 0;
    // A match does not stop the loop, so n ends as the length of the whole null-terminated list.
    for (; h->h_addr_list[n]; ++n) found = found || std::memcmp(h->h_addr_list[n], loop, 4) == 0;
    EXPECT_TRUE(found);
    EXPECT_LT(n, 64);
}

TEST_F(SocketsTest, GethostbynameIsSafeFromManyThreadsAtOnce) {
    constexpr int kThreads = 16, kRounds = 40;
    std::vector<std::thread> threads;
    // Sized up front, with one slot per thread, so the threads write without a lock; it is read
    // after the joins.
    std::vector<const plat::hostent*> seen(kThreads);
    std::atomic<int> failures{0}, done{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                const plat::hostent* h = plat::gethostbyname("localhost");
                const unsigned char loop[4] = {127, 0, 0, 1};
                if (!h || h->h_length != 4 || !h->h_addr_list[0] ||
                    std::memcmp(h->h_addr_list[0], loop, 4) != 0)
                    ++failures;
                seen[t] = h;
            }
            // Stay alive until all are done, so no thread's storage is reused.
            ++done;
            while (done.load() < kThreads) std::this_thread::yield();
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    // Each thread has storage of its own.
    EXPECT_EQ(std::set<const plat::hostent*>(seen.begin(), seen.end()).size(), size_t{kThreads});
    ExpectLocalhost(plat::gethostbyname("localhost"));
}

TEST(HtonsTest, PutsTheHighByteFirst) {
    unsigned short n = plat::htons(0x1234);
    unsigned char bytes[2];
    // The bytes are inspected in memory, because the numeric value of n depends on the host's byte
    // order.
    std::memcpy(bytes, &n, 2);
    EXPECT_EQ(bytes[0], 0x12);
    EXPECT_EQ(bytes[1], 0x34);
    EXPECT_EQ(plat::htons(plat::htons(65535)), 65535);
}

TEST(MemoryTest, HugeAllocationsFailAndSmallOnesWork) {
    // Any size added to SIZE_MAX would wrap round to a small request; the second value is just
    // over half the range.
    for (size_t huge : {SIZE_MAX, SIZE_MAX / 2 + 1}) {
        EXPECT_EQ(plat::MemAlloc(huge), nullptr);
        EXPECT_EQ(plat::GetLastError(), plat::ERROR_NOT_ENOUGH_MEMORY);
    }
    void* p = plat::MemAlloc(64);
    ASSERT_NE(p, nullptr);
    std::memset(p, 0xAB, 64);
    plat::MemFree(p);
    // Freeing null must do nothing.
    plat::MemFree(nullptr);
}

// Pages of [p, p + n) backed by memory now.
size_t ResidentPages(const void* p, size_t n) {
    // mincore fills one byte per page and uses its low bit for residency. It needs p on a page
    // boundary, and the division expects n to be a multiple of 4096.
    std::vector<unsigned char> map(n / 4096);
    if (::mincore(const_cast<void*>(p), n, map.data()) != 0) return 0;
    size_t resident = 0;
    for (unsigned char r : map) resident += r & 1;
    return resident;
}

// A fresh block prefaulted is backed whole at once, where each of its 2048
// pages would otherwise take a fault as it is first written; what it
// already held stays, and a piece within one page is left alone.
TEST(MemoryTest, PrefaultBacksAFreshBlockAndKeepsItsContents) {
    const size_t n = size_t{8} << 20;
    void* m = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(m, MAP_FAILED);
    char* p = static_cast<char*>(m);
    // 12388 bytes reach into the fourth page, so writing them backs pages 0 to 3.
    const size_t head = 3 * 4096 + 100;
    std::memset(p, 'k', head);
    plat::MemPrefault(nullptr, n);
    plat::MemPrefault(p + 6 * 4096 + 1, 10);  // within one page: nothing to do
    // Still the four pages written above, so neither the null call nor the small piece in page 6
    // backed anything.
    EXPECT_EQ(ResidentPages(p, n), 4u);
    // Starts inside a page that already holds data, so the partly covered first page must keep its
    // contents.
    plat::MemPrefault(p + 10, n - 10);
    EXPECT_EQ(ResidentPages(p, n), n / 4096);
    EXPECT_EQ(std::string(p, head), std::string(head, 'k'));
    EXPECT_EQ(p[n - 1], '\0');
    ::munmap(m, n);
}

}  // namespace
