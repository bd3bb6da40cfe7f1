// A loopback TCP peer made with the system's own sockets, for tests of the
// platform layer's sockets. Kept apart from the system headers, whose
// macros clash with the layer's names.
#ifndef PLATFORM_TESTS_LOOPBACK_H
#define PLATFORM_TESTS_LOOPBACK_H

#include <cstdint>
#include <string>

namespace test {

class LoopbackListener {
public:
    LoopbackListener();  // listens on 127.0.0.1, an ephemeral port
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    std::uint16_t Port() const { return m_port; }  // host order
    // Accepts one connection within timeoutMs; its descriptor or -1.
    int Accept(int timeoutMs = 5000);

private:
    int m_fd = -1;
    std::uint16_t m_port = 0;
};

// Reads exactly n bytes within timeoutMs; what arrived.
std::string ReadSome(int fd, size_t n, int timeoutMs = 5000);
// True when the peer on fd has closed (EOF within timeoutMs).
bool PeerClosed(int fd, int timeoutMs = 5000);
void CloseFd(int fd);

}  // namespace test

#endif
