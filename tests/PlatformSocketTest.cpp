// The platform layer's promise that the listener relies on at shutdown: a
// closed socket's handle never reaches another socket.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "support/TestSupport.h"

using namespace tt;

namespace {

plat::SOCKET Connected(Peer& peer) {
    plat::SOCKET s = plat::socket(plat::AF_INET, plat::SOCK_STREAM, 0);
    plat::sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = plat::AF_INET;
    a.sin_port = plat::htons(static_cast<unsigned short>(peer.Port()));
    std::uint32_t host = HostAddress();
    std::memcpy(&a.sin_addr, &host, 4);
    EXPECT_EQ(plat::connect(s, reinterpret_cast<const plat::sockaddr*>(&a), 16), 0);
    EXPECT_TRUE(peer.Accept());
    return s;
}

// The layer started around each test, and a peer that is gone before it stops.
class PlatformSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        TT_REQUIRE_LOOPBACK_HOST();
        plat::WSADATA data;
        ASSERT_EQ(plat::WSAStartup(0x0202, &data), 0);
        m_started = true;
        m_peer = std::make_unique<Peer>();
    }
    void TearDown() override {
        m_peer.reset();
        if (m_started) plat::WSACleanup();
    }
    Peer& peer() { return *m_peer; }

private:
    bool m_started = false;
    std::unique_ptr<Peer> m_peer;
};

TEST_F(PlatformSocketTest, AClosedHandleNeverReachesANewSocket) {
    Peer& peer = this->peer();
    plat::SOCKET old = Connected(peer);
    ASSERT_EQ(plat::closesocket(old), 0);
    plat::SOCKET fresh = Connected(peer);
    ASSERT_TRUE(peer.Write("x"));
    EXPECT_NE(fresh, old);
    char c;
    EXPECT_EQ(plat::recv(old, &c, 1, 0), plat::SOCKET_ERROR);
    EXPECT_EQ(plat::WSAGetLastError(), plat::WSAENOTSOCK);
    EXPECT_EQ(plat::recv(fresh, &c, 1, 0), 1);
    EXPECT_EQ(plat::closesocket(old), plat::SOCKET_ERROR);
    plat::closesocket(fresh);
}

// The listener's poll: what a receive would get at once, never a wait.
#if defined(_WIN32)
// A child the host starts with inherited handles must not get the socket.
TEST_F(PlatformSocketTest, SocketsAreNotInherited) {
    plat::SOCKET s = plat::socket(plat::AF_INET, plat::SOCK_STREAM, 0);
    ASSERT_NE(s, plat::INVALID_SOCKET);
    EXPECT_EQ(plat::faults::SocketInheritable(s), 0);
    plat::closesocket(s);
}
#endif

TEST_F(PlatformSocketTest, FionreadCountsWhatAReceiveWouldGetAtOnce) {
    Peer& peer = this->peer();
    plat::SOCKET s = Connected(peer);
    unsigned long n = 99;
    EXPECT_EQ(plat::ioctlsocket(s, plat::FIONREAD, &n), 0);
    EXPECT_EQ(n, 0u);
    ASSERT_TRUE(peer.Write("hello"));
    EXPECT_TRUE(WaitUntil([&] { return plat::ioctlsocket(s, plat::FIONREAD, &n) == 0 && n == 5; }));
    char buf[8];
    ASSERT_EQ(plat::recv(s, buf, 2, 0), 2);
    EXPECT_EQ(plat::ioctlsocket(s, plat::FIONREAD, &n), 0);
    EXPECT_EQ(n, 3u);

    // No other command: the layer's sockets stay blocking (FIONBIO refused).
    unsigned long on = 1;
    EXPECT_EQ(plat::ioctlsocket(s, static_cast<long>(0x8004667EUL), &on), plat::SOCKET_ERROR);
    EXPECT_EQ(plat::WSAGetLastError(), plat::WSAEINVAL);

    // The end of the stream is nothing waiting; the receive tells it.
    peer.CloseConnection();
    EXPECT_EQ(plat::recv(s, buf, sizeof buf, 0), 3);
    EXPECT_EQ(plat::recv(s, buf, sizeof buf, 0), 0);
    EXPECT_EQ(plat::ioctlsocket(s, plat::FIONREAD, &n), 0);
    EXPECT_EQ(n, 0u);

    ASSERT_EQ(plat::closesocket(s), 0);
    EXPECT_EQ(plat::ioctlsocket(s, plat::FIONREAD, &n), plat::SOCKET_ERROR);
    EXPECT_EQ(plat::WSAGetLastError(), plat::WSAENOTSOCK);
}

}  // namespace
