// Loopback addresses and ports that no other test can take.
//
// A port is never guessed: it is bound (port 0, the system's choice) and
// kept bound for as long as the test needs it. A held port that nobody
// listens on refuses connections; the system gives it to nobody else.
#ifndef TESTKIT_PORTS_H
#define TESTKIT_PORTS_H

#include <cstdint>
#include <string>

#include "testkit/Wait.h"

namespace tk {

// 127.0.0.1 in network byte order.
std::uint32_t LoopbackAddress();
// The first IPv4 address of the machine's host name (where the client
// connects), in network byte order; 0 if it does not resolve.
std::uint32_t HostAddress();
bool HostIsLoopback();
std::string AddressText(std::uint32_t addrNet);

class PortHold {
public:
    // Binds a port of the system's choice at the address without listening.
    // `shared`: a program handed the port may bind and listen on it while
    // it is held (both sockets allow address reuse; the system hands a
    // reusable port to nobody who asks for any port).
    explicit PortHold(std::uint32_t addrNet = LoopbackAddress(), bool shared = false);
    ~PortHold();
    PortHold(PortHold&& other) noexcept;
    PortHold(const PortHold&) = delete;
    PortHold& operator=(const PortHold&) = delete;

    int Port() const { return m_port; }
    std::uint32_t Address() const { return m_addr; }
    bool Valid() const { return m_fd >= 0; }
    // Starts listening on the held socket.
    bool Listen();
    // Hands the socket over; the hold then owns nothing.
    long long Release();

private:
    long long m_fd = -1;
    int m_port = 0;
    std::uint32_t m_addr = 0;
};

// True once a connection to address:port is accepted (polled).
bool WaitListening(std::uint32_t addrNet, int port, Ms bound = Ms(10000));

}  // namespace tk

#endif
