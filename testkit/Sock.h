// The system's sockets behind one small set of calls (inside the testkit).
#ifndef TESTKIT_SOCK_H
#define TESTKIT_SOCK_H

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "testkit/Wait.h"

namespace tk {
namespace sock {

#if defined(_WIN32)
using Native = SOCKET;
using Len = int;
inline Native N(long long fd) { return static_cast<SOCKET>(fd); }
inline void Close(long long fd) { ::closesocket(N(fd)); }
// INVALID_SOCKET becomes -1, so callers can test for a negative descriptor on both platforms.
inline long long Wrap(SOCKET s) { return s == INVALID_SOCKET ? -1 : static_cast<long long>(s); }
constexpr int kNoSignal = 0;
#else
using Native = int;
using Len = socklen_t;
inline Native N(long long fd) { return static_cast<int>(fd); }
inline void Close(long long fd) { ::close(N(fd)); }
inline long long Wrap(int s) { return s; }
// Without this flag, sending on a link the other end has closed raises SIGPIPE, which by default
// ends the program; with it, send fails with EPIPE.
constexpr int kNoSignal = MSG_NOSIGNAL;
#endif

inline long long Tcp() {
#if defined(_WIN32)
    return Wrap(::socket(AF_INET, SOCK_STREAM, 0));
#else
    // Close-on-exec keeps started children from inheriting the socket and holding the connection
    // open after our close.
    return Wrap(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
#endif
}

// The address comes in network order and is stored as it is; the port comes in host order and is
// converted here.
inline sockaddr_in Endpoint(unsigned addrNet, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = addrNet;
    a.sin_port = htons(static_cast<unsigned short>(port));
    return a;
}

inline void NoDelay(long long fd) {
    int one = 1;
    ::setsockopt(N(fd), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

// True when the descriptor becomes readable within the bound.
inline bool Readable(long long fd, Ms bound) {
#if defined(_WIN32)
    fd_set set;
    FD_ZERO(&set);
    FD_SET(N(fd), &set);
    timeval tv;
    tv.tv_sec = static_cast<long>(bound.count() / 1000);
    // The rest below a second, in microseconds: 1500 ms gives 1 s and 500000 us.
    tv.tv_usec = static_cast<long>((bound.count() % 1000) * 1000);
    return ::select(0, &set, nullptr, nullptr, &tv) > 0;
#else
    pollfd p{N(fd), POLLIN, 0};
    const auto end = Clock::now() + bound;
    for (;;) {
        // Recomputed on each pass, so interrupting signals do not stretch the bound.
        int r = ::poll(&p, 1, static_cast<int>(Left(end).count()));
        // A hang-up or error also counts as readable; the recv that follows tells them apart from
        // data.
        if (r >= 0) return r > 0;
        if (errno != EINTR) return false;
    }
#endif
}

}  // namespace sock
}  // namespace tk

#endif
