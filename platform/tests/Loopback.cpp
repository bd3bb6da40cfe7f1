/*
 * Plays the remote side in socket tests, using the system's sockets directly. A LoopbackListener
 * takes connections, and the free functions then work on the descriptor that Accept returned,
 * which the caller must close with CloseFd. Waiting is done with poll, so a silent peer ends in a
 * timeout and not in a hang.
 */
#include "Loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace test {

LoopbackListener::LoopbackListener() {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0) throw std::runtime_error("socket");
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(m_fd, 16) != 0)
        throw std::runtime_error("bind/listen");
    // The port was left 0 for the system to choose, so it has to be read back.
    socklen_t len = sizeof sa;
    ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&sa), &len);
    m_port = ntohs(sa.sin_port);
}

LoopbackListener::~LoopbackListener() { ::close(m_fd); }

int LoopbackListener::Accept(int timeoutMs) {
    pollfd p{m_fd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) != 1) return -1;
    return ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
}

std::string ReadSome(int fd, size_t n, int timeoutMs) {
    std::string out;
    while (out.size() < n) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) != 1) break;
        char buf[4096];
        // Never asks for more than is still wanted; later bytes stay queued for the next read.
        size_t want = n - out.size() < sizeof buf ? n - out.size() : sizeof buf;
        ssize_t r = ::recv(fd, buf, want, 0);
        if (r <= 0) break;
        out.append(buf, static_cast<size_t>(r));
    }
    return out;
}

bool PeerClosed(int fd, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) != 1) return false;
    char c;
    // Peeking leaves a waiting byte in place; unread data means false, even if the peer has closed
    // behind it.
    return ::recv(fd, &c, 1, MSG_PEEK) == 0;
}

void CloseFd(int fd) { ::close(fd); }

}  // namespace test
