// A TCP connection on loopback that speaks exact bytes, frames and
// messages, and the scripted peer that accepts one: the stand-in for the
// LServer in the client's tests.
#ifndef TESTKIT_STREAM_H
#define TESTKIT_STREAM_H

#include <cstddef>
#include <string>

#include "testkit/Ports.h"
#include "testkit/Wait.h"

namespace tk {

class Stream {
public:
    Stream() = default;
    ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    bool Connected() const { return m_fd >= 0; }
    long long Fd() const { return m_fd; }
    // Writes bytes as they are.
    bool Write(const std::string& bytes);
    // One message as frames (the frame unit cuts it).
    bool WriteMessage(const std::string& text);
    // Exactly n bytes; false on time-out or end of the link.
    bool ReadBytes(size_t n, std::string* out, Ms bound = Ms(5000));
    // One whole message, its frames joined by the reassembly rule.
    bool ReadMessage(std::string* text, Ms bound = Ms(5000));
    // True when nothing arrives within the time (an end of the link counts).
    bool Silent(Ms within);
    // True once the other end has closed; what arrives before is dropped.
    bool WaitClosed(Ms bound = Ms(10000));
    bool Closed() const { return m_closed; }
    void Close();
#if !defined(_WIN32)
    // Until the program at the other end has read everything written here:
    // our bytes acknowledged and its receive queue empty.
    bool WaitTakenIn(Ms bound = Ms(5000)) const;
#endif

protected:
    void Adopt(long long fd);

private:
    bool Fill(Ms bound);
    long long m_fd = -1;
    bool m_closed = false;
    std::string m_pending;  // read, not yet used
};

class Peer : public Stream {
public:
    // Listens at the address (by default the host name's, where the client
    // connects) on a port of the system's choice.
    explicit Peer(std::uint32_t addrNet = HostAddress());
    // Listens on a port the test has held (so it could refuse first).
    explicit Peer(PortHold&& held);
    ~Peer();
    int Port() const { return m_port; }
    // Waits for the next connection and makes it the current one.
    bool Accept(Ms bound = Ms(5000));
    // A broadcast (code 100) / a state change (code 200).
    bool WriteBroadcast(const std::string& text);
    bool WriteState(const std::string& word);
    void CloseConnection() { Close(); }
    void StopListening();

private:
    long long m_listen = -1;
    int m_port = 0;
};

}  // namespace tk

#endif
