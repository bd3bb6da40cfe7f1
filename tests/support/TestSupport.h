// What only the client library's tests need beside the shared harness: a
// capture of the diagnostics lines, a client subclass that shows what the
// tests need to see, and a client linked to a scripted peer.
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
#include "testkit/Codec.h"
#include "testkit/Files.h"
#include "testkit/Ports.h"
#include "testkit/Stream.h"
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

// The shared harness, under the names these tests use.
using tk::BuildText;
using tk::Decode;
using tk::Decoded;
using tk::FakeLauncher;
using tk::HostAddress;
using tk::HostIsLoopback;
using tk::Peer;
using tk::PortHold;
using tk::ReadFile;
using tk::SearchPath;
using tk::TempDir;
using tk::WaitUntil;

#define TT_REQUIRE_LOOPBACK_HOST()                                                        \
    do {                                                                                  \
        if (!::tt::HostIsLoopback())                                                      \
            GTEST_SKIP() << "the host name does not resolve to a loopback address; "      \
                            "this test would send traffic off the machine";               \
    } while (0)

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
    int State() const { return GetState(); }
    bool IsConnected() const { return m_bConnected; }
    bool HasListener() const { return m_pListener != nullptr; }
    // Waits until the state is n.
    bool WaitState(int n, milliseconds timeout = milliseconds(5000)) const;
};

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
