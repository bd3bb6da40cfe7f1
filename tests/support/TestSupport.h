// Helpers of the client library's tests: a capture of the diagnostics
// lines, a scripted peer standing for the LServer on loopback, and a client
// subclass that shows what the tests need to see.
#ifndef TESTS_SUPPORT_TESTSUPPORT_H
#define TESTS_SUPPORT_TESTSUPPORT_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/Faults.h"
#include "tarnlclient61/TarnClient.h"

namespace tt {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Every traced diagnostics line (not dumps, not the developer trace).
class DiagCapture {
public:
    DiagCapture();
    ~DiagCapture();
    std::vector<std::string> Lines() const;
    int Count(const std::string& line) const;
    bool Has(const std::string& line) const { return Count(line) > 0; }
    void Clear();
    // Dumps seen (unit, text).
    std::vector<std::pair<std::string, std::string>> Dumps() const;
    // Developer-trace lines (development builds only).
    std::vector<std::string> DevLines() const;

private:
    static void Sink(void* ctx, int kind, const char* unit, int line, const char* text);
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
    std::vector<std::pair<std::string, std::string>> m_dumps;
    std::vector<std::string> m_dev;
};

// The address that the client connects to: the first IPv4 address of the
// machine's host name, in network byte order; 0 if it does not resolve.
std::uint32_t HostAddress();
// True when that address is a loopback one (tests may only talk there).
bool HostIsLoopback();

#define TT_REQUIRE_LOOPBACK_HOST()                                                        \
    do {                                                                                  \
        if (!::tt::HostIsLoopback())                                                      \
            GTEST_SKIP() << "the host name does not resolve to a loopback address; "      \
                            "this test would send traffic off the machine";               \
    } while (0)

// A scripted peer that stands for the LServer: it listens on the host
// name's address (loopback) and speaks raw bytes.
class Peer {
public:
    Peer();  // listens on an ephemeral port
    explicit Peer(int port);  // listens on that port
    ~Peer();
    int Port() const { return m_port; }
    // Waits for the next connection; false after the time-out.
    bool Accept(milliseconds timeout = milliseconds(5000));
    bool Connected() const { return m_conn >= 0; }
    // Writes bytes as they are.
    bool Write(const std::string& bytes);
    // One message as frames (the frame unit cuts it).
    bool WriteMessage(const std::string& text);
    // A broadcast (code 100) / a state change (code 200), built by the
    // message library.
    bool WriteBroadcast(const std::string& text);
    bool WriteState(const std::string& word);
    // Reads exactly n bytes; false on time-out or close.
    bool ReadBytes(size_t n, std::string* out, milliseconds timeout = milliseconds(5000));
    // Reads one whole message (frames joined by the reassembly rule).
    bool ReadMessage(std::string* out, milliseconds timeout = milliseconds(5000));
    // True when nothing arrives within the time.
    bool Silent(milliseconds within);
    // Closes the accepted connection.
    void CloseConnection();
    // Stops listening.
    void StopListening();

private:
    long long m_listen = -1;
    long long m_conn = -1;
    int m_port = 0;
    std::string m_pending;  // bytes read but not yet used
    bool Fill(milliseconds timeout);
};

// A record from a message text (parsed by the message library), for the
// tests to look at; code -1 when it does not parse.
struct Decoded {
    int nType = -1;
    std::vector<std::string> fields;
};
Decoded Decode(const std::string& text);
// The message text of a broadcast / any notification record.
std::string BuildText(int nType, const std::vector<std::string>& fields);

// A customer that records what it receives and can run a hook in the
// callback.
class Customer : public CTarnClientCustomer {
public:
    void BroadcastReceived(CString& strText) override;
    std::vector<std::string> Received() const;
    size_t Count() const;
    // Waits until at least n broadcasts arrived.
    bool WaitFor(size_t n, milliseconds timeout = milliseconds(5000));
    std::function<void(const std::string&)> onBroadcast;

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<std::string> m_received;
};

// The client with its protected parts opened to the tests.
class TestClient : public CTarnClient {
public:
    using CTarnClient::CTarnClient;
    using CTarnClient::bConnectToLServer;
    using CTarnClient::bRunLServer;
    using CTarnClient::bSendMessage;
    using CTarnClient::DisconnectFromLServer;
    using CTarnClient::MessageReceived;
    int State() const { return m_nState.load(); }
    bool IsConnected() const { return m_bConnected; }
    bool HasListener() const { return m_pListener != nullptr; }
    // Waits until the state is n.
    bool WaitState(int n, milliseconds timeout = milliseconds(5000)) const;
};

// Polls a condition until it holds or the time is up.
bool WaitUntil(const std::function<bool()>& cond, milliseconds timeout = milliseconds(5000));

// A folder of the test's own, removed at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

// Puts a folder first on the search path for the test's lifetime, or
// makes it the only one.
class SearchPath {
public:
    explicit SearchPath(const std::string& dir, bool only = false);
    ~SearchPath();

private:
    std::string m_old;
    bool m_had;
};

// Writes a stand-in launcher named jvhost61 into dir; it appends its
// arguments, one line per run, to dir/args.log, and exits 0.
void WriteFakeLauncher(const std::string& dir);
std::string ReadFile(const std::string& path);

// Resets the platform layer's rules at the start and the end of a test.
class FaultScope {
public:
    FaultScope() { plat::faults::Reset(); }
    ~FaultScope() { plat::faults::Reset(); }
};

// A client connected to a scripted peer, with its lines captured.
class LinkedTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Makes the client and accepts its connection.
    void Open();
    // Makes the client BNET / BLOCAL through a state message from the peer.
    void ReachState(int nState);
    // Reads the next message from the client and decodes it.
    Decoded Next();

    FaultScope faults;
    DiagCapture diag;
    Customer customer;
    Peer peer;
    std::unique_ptr<TestClient> client;
};

}  // namespace tt

#endif
