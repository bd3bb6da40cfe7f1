/*
 * Tests the fault injection of the platform layer: rules that make chosen calls fail, cut sends
 * short, swap resolved addresses or skip sleeps. Rules, call counts and recorded sleeps are shared
 * by the whole process, so the fixture resets them around each test. A test sets its rules, makes
 * the calls through plat and then compares results, error codes and counts with what the rules
 * demand.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "Loopback.h"
#include "platform/Faults.h"
#include "platform/Platform.h"

using namespace std::chrono_literals;
using plat::faults::Call;

namespace {

class FaultsTest : public ::testing::Test {
protected:
    void SetUp() override { plat::faults::Reset(); }
    void TearDown() override { plat::faults::Reset(); }
};

// Thread body whose only effect is the flag, so a test can tell whether the thread ever ran.
plat::DWORD SetFlag(void* p) {
    static_cast<std::atomic<bool>*>(p)->store(true);
    return 0;
}

// Each call, failed by a rule, reports the failure as the real call would
// and does nothing.
TEST_F(FaultsTest, EveryCallFailsAsTheRealOneWould) {
    plat::WSADATA data;
    ASSERT_EQ(plat::WSAStartup(0x0102, &data), 0);
    plat::SOCKET s = plat::socket(plat::AF_INET, plat::SOCK_STREAM, 0);
    ASSERT_NE(s, plat::INVALID_SOCKET);
    std::atomic<bool> ran{false};
    // Created suspended, so that a ResumeThread or TerminateThread that wrongly went through would
    // act on a real thread and show afterwards.
    plat::HANDLE suspended = plat::CreateThread(nullptr, 0, SetFlag, &ran, plat::CREATE_SUSPENDED, nullptr);
    ASSERT_NE(suspended, nullptr);
    char buf[8];
    plat::sockaddr_in sa{};
    sa.sin_family = plat::AF_INET;
    // The preparation above used calls that are tested below; left in the counts, they would break
    // the check for exactly one call.
    plat::faults::Reset();  // count from here

    struct Case {
        Call call;
        int error;
        std::function<bool()> failed;  // true when it failed the expected way
    } cases[] = {
        {Call::WSAStartup, plat::WSASYSNOTREADY, [&] {
             // A failed start-up must not be counted as open, or later cleanups would no longer
             // balance.
             int before = plat::faults::OpenStartups();
             return plat::WSAStartup(0x0102, &data) == plat::WSASYSNOTREADY &&
                    plat::faults::OpenStartups() == before;
         }},
        {Call::WSACleanup, plat::WSAENETDOWN, [&] {
             int before = plat::faults::OpenStartups();
             return plat::WSACleanup() == plat::SOCKET_ERROR && plat::faults::OpenStartups() == before;
         }},
        {Call::socket, plat::WSAEMFILE, [&] { return plat::socket(plat::AF_INET, plat::SOCK_STREAM, 0) == plat::INVALID_SOCKET; }},
        {Call::connect, plat::WSAETIMEDOUT,
         [&] { return plat::connect(s, reinterpret_cast<plat::sockaddr*>(&sa), sizeof sa) == plat::SOCKET_ERROR; }},
        {Call::send, plat::WSAECONNRESET, [&] { return plat::send(s, "x", 1, 0) == plat::SOCKET_ERROR; }},
        {Call::recv, plat::WSAECONNABORTED, [&] { return plat::recv(s, buf, 8, 0) == plat::SOCKET_ERROR; }},
        {Call::gethostname, plat::WSAENETDOWN, [&] { return plat::gethostname(buf, 8) == plat::SOCKET_ERROR; }},
        {Call::gethostbyname, plat::WSAHOST_NOT_FOUND, [&] { return plat::gethostbyname("localhost") == nullptr; }},
        {Call::CreateProcessA, static_cast<int>(plat::ERROR_FILE_NOT_FOUND), [&] {
             // The command line parameter is not const, so it needs a writable array instead of a
             // literal.
             char line[] = "true";
             return plat::CreateProcessA(nullptr, line, nullptr, nullptr, 0, plat::DETACHED_PROCESS,
                                         nullptr, nullptr, nullptr, nullptr) == plat::FALSE;
         }},
        {Call::CreateThread, static_cast<int>(plat::ERROR_NOT_ENOUGH_MEMORY),
         [&] { return plat::CreateThread(nullptr, 0, SetFlag, &ran, 0, nullptr) == nullptr; }},
        {Call::ResumeThread, static_cast<int>(plat::ERROR_INVALID_HANDLE),
         [&] { return plat::ResumeThread(suspended) == static_cast<plat::DWORD>(-1); }},
        {Call::TerminateThread, static_cast<int>(plat::ERROR_ACCESS_DENIED),
         [&] { return plat::TerminateThread(suspended, 0) == plat::FALSE; }},
        {Call::MemAlloc, static_cast<int>(plat::ERROR_NOT_ENOUGH_MEMORY), [&] { return plat::MemAlloc(8) == nullptr; }},
        {Call::ioctlsocket, plat::WSAENETDOWN, [&] {
             // The 7 is a marker: a failed call must leave the output argument unwritten.
             unsigned long n = 7;
             return plat::ioctlsocket(s, plat::FIONREAD, &n) == plat::SOCKET_ERROR && n == 7;
         }},
        {Call::closesocket, plat::WSAENETDOWN, [&] { return plat::closesocket(s) == plat::SOCKET_ERROR; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.call));
        // The rule is set just before the call it is meant for, so set-up calls of the same kind
        // cannot use it up.
        plat::faults::Fail(c.call, c.error);
        EXPECT_TRUE(c.failed());
        if (c.call != Call::WSAStartup) {  // which reports by its result only
            // Both error getters must report the injected code, whichever family the call belongs
            // to.
            EXPECT_EQ(plat::GetLastError(), static_cast<plat::DWORD>(c.error));
            EXPECT_EQ(plat::WSAGetLastError(), c.error);
        }
        EXPECT_EQ(plat::faults::Calls(c.call), 1);
    }
    // Nothing was done: the thread is still suspended, the socket still open.
    std::this_thread::sleep_for(20ms);
    // Covers both threads given this flag: the suspended one and the one whose creation was made
    // to fail. The pause gives a wrongly started thread time to set it.
    EXPECT_FALSE(ran);
    // ResumeThread returns the previous suspend count, so 1 shows that the failed resume did not
    // lower it. The rule was used up in the loop, and this call goes through.
    EXPECT_EQ(plat::ResumeThread(suspended), 1u);
    // The flag may be read as final only once the thread has ended.
    EXPECT_EQ(plat::WaitForSingleObject(suspended, 5000), plat::WAIT_OBJECT_0);
    EXPECT_TRUE(ran);
    EXPECT_EQ(plat::CloseHandle(suspended), plat::TRUE);
    EXPECT_EQ(plat::closesocket(s), 0);
    // Balances the one successful start-up; the injected start-up and cleanup failures changed
    // nothing.
    EXPECT_EQ(plat::WSACleanup(), 0);
}

TEST_F(FaultsTest, RulesPickTheNthCallAndHowManyAfterIt) {
    struct Case {
        // nth is the first call to fail, counted from 1, and times is how many fail from there,
        // with 0 for no end. So {2, 2} fails calls 2 and 3, and {3, 0} fails 3 to 6.
        int nth, times;
        const char* pattern;  // outcome of calls 1..6: F fails, . succeeds
    } cases[] = {
        {1, 1, "F....."},
        {2, 2, ".FF..."},
        {3, 0, "..FFFF"},
        {6, 1, ".....F"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        // Without this the previous case's rule and count would carry over; {3, 0} would go on
        // failing calls in the case after it.
        plat::faults::Reset();
        plat::faults::Fail(Call::MemAlloc, static_cast<int>(plat::ERROR_NOT_ENOUGH_MEMORY), c.nth, c.times);
        std::string got;
        for (int i = 0; i < 6; ++i) {
            void* p = plat::MemAlloc(4);
            got += p ? '.' : 'F';
            // Also runs with the null of a failed allocation.
            plat::MemFree(p);
        }
        EXPECT_EQ(got, c.pattern);
        EXPECT_EQ(plat::faults::Calls(Call::MemAlloc), 6);  // failed ones included
    }
    // "From now": a rule set after some calls counts from there.
    plat::faults::Reset();
    plat::MemFree(plat::MemAlloc(4));
    // One allocation has already been made, yet nth 1 means the next one.
    plat::faults::Fail(Call::MemAlloc, static_cast<int>(plat::ERROR_NOT_ENOUGH_MEMORY), 1);
    EXPECT_EQ(plat::MemAlloc(4), nullptr);
    // Reset drops rules and counts.
    plat::faults::Fail(Call::MemAlloc, static_cast<int>(plat::ERROR_NOT_ENOUGH_MEMORY), 1, 0);
    // The rule just set has no end, so the successful allocation below proves that it is gone and
    // not merely used up.
    plat::faults::Reset();
    EXPECT_EQ(plat::faults::Calls(Call::MemAlloc), 0);
    void* p = plat::MemAlloc(4);
    EXPECT_NE(p, nullptr);
    plat::MemFree(p);
}

TEST_F(FaultsTest, ShortSendWritesOnlyThatManyBytes) {
    plat::WSADATA data;
    ASSERT_EQ(plat::WSAStartup(0x0102, &data), 0);
    test::LoopbackListener l;
    plat::SOCKET s = plat::socket(plat::AF_INET, plat::SOCK_STREAM, 0);
    plat::sockaddr_in sa{};
    sa.sin_family = plat::AF_INET;
    sa.sin_port = plat::htons(l.Port());
    // Written as bytes in network order and copied as they are, so the host's byte order does not
    // matter.
    const unsigned char loop[4] = {127, 0, 0, 1};
    std::memcpy(&sa.sin_addr.s_addr, loop, 4);
    ASSERT_EQ(plat::connect(s, reinterpret_cast<plat::sockaddr*>(&sa), sizeof sa), 0);
    int peer = l.Accept();
    ASSERT_GE(peer, 0);

    // The first argument picks the send, the second the bytes let through. Both rules wait side by
    // side: send 2 passes 3 of 6 bytes, send 3 passes none, and sends 1 and 4 go out whole.
    plat::faults::ShortSend(2, 3);
    plat::faults::ShortSend(3, 0);
    EXPECT_EQ(plat::send(s, "abcdef", 6, 0), 6);
    EXPECT_EQ(plat::send(s, "ghijkl", 6, 0), 3);
    EXPECT_EQ(plat::send(s, "mnopqr", 6, 0), 0);
    EXPECT_EQ(plat::send(s, "stu", 3, 0), 3);
    EXPECT_EQ(plat::faults::Calls(Call::send), 4);
    // 6 + 3 + 0 + 3 bytes arrive: the cut parts "jkl" and "mnopqr" must not reach the peer.
    EXPECT_EQ(test::ReadSome(peer, 12), "abcdefghistu");

    // A gathered send counts as a send and is cut across its pieces.
    char a[] = "vwx", b[] = "yz12";
    plat::WSABUF pieces[] = {{3, a}, {4, b}};
    plat::DWORD sent = 0;
    // Counts from now, so 1 means the fifth send of the test. The limit of 5 takes all 3 bytes of
    // the first piece and 2 of the second.
    plat::faults::ShortSend(1, 5);
    EXPECT_EQ(plat::WSASend(s, pieces, 2, &sent, 0, nullptr, nullptr), 0);
    EXPECT_EQ(sent, 5u);
    EXPECT_EQ(plat::faults::Calls(Call::send), 5);
    EXPECT_EQ(test::ReadSome(peer, 5), "vwxyz");

    test::CloseFd(peer);
    EXPECT_EQ(plat::closesocket(s), 0);
    EXPECT_EQ(plat::WSACleanup(), 0);
}

TEST_F(FaultsTest, OpenStartupsFollowsStartupsAndCleanups) {
    // Measured against a base, so start-ups left open elsewhere in the process do not matter.
    const int base = plat::faults::OpenStartups();
    plat::WSADATA data;
    ASSERT_EQ(plat::WSAStartup(0x0102, &data), 0);
    // A second start-up counts separately, even with another requested version, and needs its own
    // cleanup.
    ASSERT_EQ(plat::WSAStartup(0x0101, &data), 0);
    EXPECT_EQ(plat::faults::OpenStartups(), base + 2);
    plat::faults::Reset();  // start-ups belong to live sockets: kept
    EXPECT_EQ(plat::faults::OpenStartups(), base + 2);
    EXPECT_EQ(plat::WSACleanup(), 0);
    EXPECT_EQ(plat::faults::OpenStartups(), base + 1);
    EXPECT_EQ(plat::WSACleanup(), 0);
    EXPECT_EQ(plat::faults::OpenStartups(), base);
}

TEST_F(FaultsTest, SubstitutedAddressReplacesEveryResolvedOne) {
    const unsigned char other[4] = {127, 0, 0, 42};
    std::uint32_t addr;
    std::memcpy(&addr, other, 4);
    plat::faults::SubstituteHostAddress(addr);
    plat::hostent* h = plat::gethostbyname("localhost");
    ASSERT_NE(h, nullptr);
    int n = 0;
    for (; h->h_addr_list[n]; ++n) EXPECT_EQ(std::memcmp(h->h_addr_list[n], other, 4), 0);
    // An empty list would pass the loop above without checking anything.
    EXPECT_GE(n, 1);

    // Zero switches the substitution off, and the real address of localhost comes back.
    plat::faults::SubstituteHostAddress(0);
    h = plat::gethostbyname("localhost");
    ASSERT_NE(h, nullptr);
    EXPECT_NE(std::memcmp(h->h_addr_list[0], other, 4), 0);
}

TEST_F(FaultsTest, SleepsAreRecordedAndVirtualTimeSkipsThem) {
    // Without virtual time the first sleep would last 100 seconds and the second would never
    // return.
    plat::faults::VirtualSleep(true);
    auto start = std::chrono::steady_clock::now();
    plat::Sleep(100000);
    plat::Sleep(plat::INFINITE);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    plat::faults::VirtualSleep(false);
    // Restarted so that only the real sleep is measured.
    start = std::chrono::steady_clock::now();
    plat::Sleep(20);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
    // Skipped and real sleeps land in the same record, in call order.
    EXPECT_EQ(plat::faults::Sleeps(), (std::vector<plat::DWORD>{100000, plat::INFINITE, 20}));
    plat::faults::Reset();
    EXPECT_TRUE(plat::faults::Sleeps().empty());
}

}  // namespace
