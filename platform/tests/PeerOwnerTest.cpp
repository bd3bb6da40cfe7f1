// Who owns the other end of a loopback connection: ourselves, or another
// user (a child that gave up root before opening its socket).
#include <gtest/gtest.h>

// Before the system headers, which make some of its names macros.
#include "platform/Platform.h"
#include "platform/Faults.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>

namespace {

constexpr uid_t kOtherUid = 65534;  // nobody

int Listener(std::uint16_t* port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 4) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
        return -1;
    *port = ntohs(sa.sin_port);
    return fd;
}

int ConnectTo(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return -1;
    return fd;
}

}  // namespace

TEST(PeerOwner, BothEndsOursAreOurs) {
    std::uint16_t port = 0;
    int l = Listener(&port);
    ASSERT_GE(l, 0);
    int c = ConnectTo(port);
    ASSERT_GE(c, 0);
    int a = ::accept(l, nullptr, nullptr);
    ASSERT_GE(a, 0);
    unsigned long owner = 12345;
    EXPECT_EQ(plat::TcpPeerOwner(c, &owner), plat::PEER_OWN_USER);   // as the client sees it
    EXPECT_EQ(owner, static_cast<unsigned long>(::geteuid()));
    EXPECT_EQ(plat::TcpPeerOwner(a, nullptr), plat::PEER_OWN_USER);  // as the server sees it
    ::close(a);
    ::close(c);
    ::close(l);
}

// The test variant can take the system's lookup away (as where netlink
// sockets cannot be made): the answer says the system has none.
TEST(PeerOwner, AMissingLookupIsSaidSo) {
    std::uint16_t port = 0;
    int l = Listener(&port);
    ASSERT_GE(l, 0);
    int c = ConnectTo(port);
    ASSERT_GE(c, 0);
    int a = ::accept(l, nullptr, nullptr);
    ASSERT_GE(a, 0);
    plat::faults::Fail(plat::faults::Call::PeerOwnerLookup, 0, 1, 0);
    EXPECT_EQ(plat::TcpPeerOwner(a, nullptr), plat::PEER_CHECK_UNAVAILABLE);
    plat::faults::Reset();
    EXPECT_EQ(plat::TcpPeerOwner(a, nullptr), plat::PEER_OWN_USER);
    ::close(a);
    ::close(c);
    ::close(l);
}

TEST(PeerOwner, NoConnectionHasNoOwner) {
    std::uint16_t port = 0;
    int l = Listener(&port);
    ASSERT_GE(l, 0);
    EXPECT_EQ(plat::TcpPeerOwner(l, nullptr), plat::PEER_OWNER_UNKNOWN);  // not connected
    EXPECT_EQ(plat::TcpPeerOwner(-1, nullptr), plat::PEER_OWNER_UNKNOWN);
    ::close(l);
}

// A client that sends and closes before its connection is looked at leaves
// a socket without a program (an orphan, then time-wait), which the kernel
// reports with uid 0: that says nothing of who sent, whatever our own uid.
TEST(PeerOwner, AClosedPeerHasNoOwner) {
    struct Case {
        const char* name;
        bool close;   // else only shut down for sending, still held
        int waitUs;   // before the accept
        int result;
    } cases[] = {
        {"closed at once", true, 0, plat::PEER_OWNER_UNKNOWN},
        {"closed, its FIN answered", true, 50000, plat::PEER_OWNER_UNKNOWN},
        {"shut down but held", false, 50000, plat::PEER_OWN_USER},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::uint16_t port = 0;
        int l = Listener(&port);
        ASSERT_GE(l, 0);
        int c = ConnectTo(port);
        ASSERT_GE(c, 0);
        ASSERT_EQ(::send(c, "hello", 5, 0), 5);
        if (k.close) ::close(c);
        else ::shutdown(c, SHUT_WR);
        ::usleep(k.waitUs);
        int a = ::accept(l, nullptr, nullptr);
        ASSERT_GE(a, 0);
        EXPECT_EQ(plat::TcpPeerOwner(a, nullptr), k.result);
        ::close(a);
        if (!k.close) ::close(c);
        ::close(l);
    }
}

// Our client looks at the other end before the listener has accepted it:
// that end has no file yet, and belongs to the listener's user.
TEST(PeerOwner, AnEndNotYetAcceptedIsItsListeners) {
    std::uint16_t port = 0;
    int l = Listener(&port);
    ASSERT_GE(l, 0);
    int c = ConnectTo(port);
    ASSERT_GE(c, 0);
    unsigned long owner = 12345;
    EXPECT_EQ(plat::TcpPeerOwner(c, &owner), plat::PEER_OWN_USER);
    EXPECT_EQ(owner, static_cast<unsigned long>(::geteuid()));
    ::close(c);
    ::close(l);
}

TEST(PeerOwner, AnotherUsersEndIsNamed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
    struct Case {
        const char* name;
        bool otherListens;  // else the other user connects to us
        bool accepts;       // their server accepts our connection
    } cases[] = {{"our client, their server", true, true},
                 {"our client, their server that has not accepted", true, false},
                 {"our server, their client", false, false}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::uint16_t ourPort = 0;
        int l = k.otherListens ? -1 : Listener(&ourPort);
        // The child becomes the other user before it opens its socket, reports
        // its port, and holds its end until we close `keep`.
        int up[2], keep[2];
        ASSERT_EQ(::pipe(up), 0);
        ASSERT_EQ(::pipe(keep), 0);
        pid_t pid = ::fork();
        if (pid == 0) {
            ::close(up[0]);
            ::close(keep[1]);
            ::alarm(20);
            if (::setgid(kOtherUid) != 0 || ::setuid(kOtherUid) != 0) ::_exit(2);
            std::uint16_t p = ourPort;
            int fd = k.otherListens ? Listener(&p) : ConnectTo(ourPort);
            if (fd < 0) ::_exit(3);
            if (::write(up[1], &p, sizeof p) != sizeof p) ::_exit(4);
            if (k.otherListens && k.accepts) (void)::accept(fd, nullptr, nullptr);
            char ch;
            while (::read(keep[0], &ch, 1) > 0) {
            }
            ::_exit(0);
        }
        ASSERT_GT(pid, 0);
        ::close(up[1]);
        ::close(keep[0]);
        std::uint16_t p = 0;
        ASSERT_EQ(::read(up[0], &p, sizeof p), static_cast<ssize_t>(sizeof p));
        ::close(up[0]);

        int ours = k.otherListens ? ConnectTo(p)
                                  : ::accept(l, nullptr, nullptr);
        ASSERT_GE(ours, 0);
        unsigned long owner = 0;
        EXPECT_EQ(plat::TcpPeerOwner(ours, &owner), plat::PEER_OTHER_USER);
        EXPECT_EQ(owner, static_cast<unsigned long>(kOtherUid));
        ::close(ours);
        ::close(keep[1]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        if (l >= 0) ::close(l);
    }
}

// A client about to close lets a service take what it sent first: it
// waits until the service has read some of it (its check of the owner is
// done then), and gives up after the bound.
TEST(PeerOwner, ACloseWaitsUntilTheServiceReadsWhatWasSent) {
    using Clock = std::chrono::steady_clock;
    struct Case {
        const char* name;
        bool send;
        int acceptAfterMs;  // -1: never
        bool read;          // the service reads once it accepted
        int holdMs;         // then keeps the connection this long
        plat::DWORD bound;
        bool taken;
        int minMs, maxMs;
    } cases[] = {
        {"nothing sent", false, -1, false, 0, 200, true, 0, 50},
        {"sent, accepted late and read", true, 300, true, 3000, 2000, true, 250, 2500},
        {"sent, accepted, not read until it closes", true, 100, false, 600, 2000, true, 550, 1900},
        {"sent, accepted, never read", true, 100, false, 3000, 500, false, 450, 2500},
        {"sent, never accepted", true, -1, false, 0, 200, false, 200, 3000},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::uint16_t port = 0;
        int l = Listener(&port);
        ASSERT_GE(l, 0);
        int c = ConnectTo(port);
        ASSERT_GE(c, 0);
        if (k.send) {
            ASSERT_EQ(::send(c, "xy", 2, 0), 2);
        }
        pid_t pid = -1;
        if (k.acceptAfterMs >= 0) {
            pid = ::fork();
            if (pid == 0) {
                ::usleep(k.acceptAfterMs * 1000);
                const int a = ::accept(l, nullptr, nullptr);
                char byte;
                if (a >= 0 && k.read && ::recv(a, &byte, 1, 0) != 1) ::_exit(2);
                ::usleep(k.holdMs * 1000);
                ::_exit(a >= 0 ? 0 : 1);
            }
        }
        const auto start = Clock::now();
        EXPECT_EQ(plat::TcpAwaitPeerAccept(c, k.bound), k.taken);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        EXPECT_GE(ms, k.minMs);
        EXPECT_LE(ms, k.maxMs);
        ::close(c);
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
        ::close(l);
    }
}
