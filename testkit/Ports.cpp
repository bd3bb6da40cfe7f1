/*
 * Provides IPv4 addresses in network byte order and ports that stay bound while a test needs them.
 * PortHold binds port 0, asks the system which port it got and owns the socket until it is
 * released, moved from or destroyed. WaitListening is the counterpart for servers in other
 * processes: it keeps connecting until one attempt succeeds.
 */
#include "testkit/Ports.h"

#include <cerrno>
#include <stdexcept>
#include <utility>

#include "Sock.h"

namespace tk {

std::uint32_t LoopbackAddress() { return htonl(INADDR_LOOPBACK); }

std::uint32_t HostAddress() {
#if defined(_WIN32)
    // The Windows tests talk to loopback only (the platform seam substitutes it).
    return htonl(INADDR_LOOPBACK);
#else
    // Zero-filled and passed one byte short, so the name stays terminated even if it is cut off.
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return 0;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(name, nullptr, &hints, &res) != 0 || !res) return 0;
    std::uint32_t a = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr;
    ::freeaddrinfo(res);
    return a;
#endif
}

bool HostIsLoopback() {
    std::uint32_t a = ntohl(HostAddress());
    return (a >> 24) == 127;
}

std::string AddressText(std::uint32_t addrNet) {
    std::uint32_t a = ntohl(addrNet);
    // In host order the first number is the top byte: 0x7F000001 gives 127, 0, 0 and 1.
    return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xFF) + "." + std::to_string((a >> 8) & 0xFF) +
           "." + std::to_string(a & 0xFF);
}

PortHold::PortHold(std::uint32_t addrNet, bool shared) : m_addr(addrNet) {
    long long fd = sock::Tcp();
    if (fd < 0) throw std::runtime_error("socket");
#if !defined(_WIN32)
    // (On Windows address reuse would let others take the port: never there.)
    if (shared) {
        int one = 1;
        ::setsockopt(sock::N(fd), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    }
#else
    (void)shared;
#endif
    sockaddr_in a = sock::Endpoint(addrNet, 0);
    sock::Len len = sizeof a;
    // Binding to port 0 lets the system choose; getsockname then overwrites the structure with the
    // real port, which is read from it below.
    if (::bind(sock::N(fd), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(sock::N(fd), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        // The destructor does not run after a throw here, and m_fd is not set yet, so the socket
        // has to be closed by hand.
        sock::Close(fd);
        throw std::runtime_error("cannot bind a port at " + AddressText(addrNet));
    }
    m_fd = fd;
    m_port = ntohs(a.sin_port);
}

PortHold::~PortHold() {
    if (m_fd >= 0) sock::Close(m_fd);
}

// The source is left with -1, so only one of the two closes the socket; it still reports the old
// port and address.
PortHold::PortHold(PortHold&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)), m_port(other.m_port), m_addr(other.m_addr) {}

bool PortHold::Listen() { return m_fd >= 0 && ::listen(sock::N(m_fd), 64) == 0; }

long long PortHold::Release() { return std::exchange(m_fd, -1); }

bool WaitListening(std::uint32_t addrNet, int port, Ms bound) {
    return WaitUntil(
        [&] {
            // Each attempt takes a new socket, because the state of one whose connect failed is
            // unspecified.
            long long fd = sock::Tcp();
            if (fd < 0) return false;
            sockaddr_in a = sock::Endpoint(addrNet, port);
            bool ok = ::connect(sock::N(fd), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            sock::Close(fd);
            return ok;
        },
        bound);
}

}  // namespace tk
