/*
 * Turns the client's asynchronous output into values a test can assert on. Diagnostics reach
 * DiagCapture through a process-wide sink, and broadcasts reach Customer through its callback;
 * both append to vectors under a mutex and hand out copies, so a test can read while other threads
 * write. LinkedTest ties them to a scripted peer: SetUp opens the connection, ReachState moves the
 * client by sending it a state word, and Next decodes what the client sent back.
 */
#include "support/TestSupport.h"

#include <memory>
#include <string>

#if defined(_WIN32)
#include <winsock2.h>
#include <windows.h>
#include "platform/windows/FaultsWin.h"
#endif

#include "peldg61/Peldg.h"

namespace tt {

#if defined(_WIN32)
namespace {

// Winsock for the tests' own sockets, and loopback for every address the
// client resolves: under Wine the host name resolves to the network
// address, which the tests must never reach. The pin outlives Reset().
class WindowsTestEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        WSADATA data;
        ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &data), 0);
        plat::faults::PinHostAddress(htonl(INADDR_LOOPBACK));
        plat::faults::SubstituteHostAddress(htonl(INADDR_LOOPBACK));
    }
    void TearDown() override { ::WSACleanup(); }
};

::testing::Environment* const g_windowsEnvironment =
    ::testing::AddGlobalTestEnvironment(new WindowsTestEnvironment);

}  // namespace
#endif

// ---- DiagCapture -----------------------------------------------------------

DiagCapture::DiagCapture() { PeldgSetSink(&DiagCapture::Sink, this); }
DiagCapture::~DiagCapture() { PeldgSetSink(nullptr, nullptr); }

// Null text or unit is stored as an empty string, since building a std::string from null is
// undefined. Kinds other than these three are dropped.
void DiagCapture::Sink(void* ctx, int kind, const char* unit, int, const char* text) {
    DiagCapture* self = static_cast<DiagCapture*>(ctx);
    std::lock_guard<std::mutex> lock(self->m_mutex);
    if (kind == PELDG_KIND_TRACE) self->m_lines.emplace_back(text ? text : "");
    else if (kind == PELDG_KIND_DUMP) self->m_dumps.emplace_back(unit ? unit : "", text ? text : "");
    else if (kind == PELDG_KIND_DEV) self->m_dev.emplace_back(text ? text : "");
}

std::vector<std::string> DiagCapture::Lines() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines;
}

std::vector<std::pair<std::string, std::string>> DiagCapture::Dumps() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_dumps;
}

std::vector<std::string> DiagCapture::DevLines() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_dev;
}

int DiagCapture::Count(const std::string& line) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    int n = 0;
    // Whole lines must match: with "ab" and "abc" captured, counting "ab" gives 1.
    for (const auto& l : m_lines) n += l == line;
    return n;
}

void DiagCapture::Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lines.clear();
    m_dumps.clear();
    m_dev.clear();
}

// ---- Customer --------------------------------------------------------------

void Customer::BroadcastReceived(CString& strText) {
    std::string text(strText.GetString(), static_cast<size_t>(strText.GetLength()));
    {
        // The lock ends before the hook runs, so the hook can call Count() or Received() without
        // deadlocking on this non-recursive mutex.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_received.push_back(text);
    }
    m_cv.notify_all();
    if (onBroadcast) onBroadcast(text);
}

std::vector<std::string> Customer::Received() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_received;
}

size_t Customer::Count() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_received.size();
}

bool Customer::WaitFor(size_t n, milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // Counts from construction: after two broadcasts WaitFor(2) returns at once, and waiting for
    // another takes WaitFor(3).
    return m_cv.wait_for(lock, timeout, [&] { return m_received.size() >= n; });
}

// ---- TestClient -------------------------------------------------------------

bool TestClient::WaitState(int n, milliseconds timeout) const {
    return WaitUntil([&] { return State() == n; }, timeout);
}

// ---- LinkedTest ------------------------------------------------------------

void LinkedTest::SetUp() {
    // A skip returns from SetUp here, so client stays null; TearDown still runs and resetting null
    // does nothing.
    TT_REQUIRE_LOOPBACK_HOST();
    Open();
}

// Destroys the client while the customer, peer and a derived fixture's members still exist.
void LinkedTest::TearDown() { client.reset(); }

void LinkedTest::Open() {
    client.reset(new TestClient(&customer, peer.Port()));
    ASSERT_EQ(client->State(), BOFF);
    ASSERT_TRUE(peer.Accept());
}

// A failed assertion leaves only this helper, and the calling test carries on unless it checks
// HasFatalFailure().
void LinkedTest::ReachState(int nState) {
    ASSERT_TRUE(peer.WriteState(BcStateWord(nState)));
    ASSERT_TRUE(client->WaitState(nState));
}

Decoded LinkedTest::Next() {
    std::string text;
    // A failed read yields a default Decoded, not a test failure.
    if (!peer.ReadMessage(&text)) return Decoded();
    return Decode(text);
}

}  // namespace tt
