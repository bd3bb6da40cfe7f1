// What only the fault and load tests share beside the shared harness:
// their LServer (which any launch a client makes points at), the scale of
// the heavy cases, and the client with its state opened for reading.
#ifndef RELIABILITY_HARNESS_H
#define RELIABILITY_HARNESS_H

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "tarnlclient61/TarnClient.h"
#include "testkit/Files.h"
#include "testkit/LServer.h"
#include "testkit/Process.h"
#include "testkit/ProcInfo.h"
#include "testkit/Wait.h"

namespace rel {

using tk::Clock;
using tk::CountFds;
using tk::CountThreads;
using tk::Ms;
using tk::ReadFile;
using tk::Spawn;
using tk::WaitExit;
using tk::WaitUntil;

// Heavy cases are scaled down under the sanitizers (set by the build).
int ScaledClients();
int ScaledCycles();
// A bound on how fast something happens, wider under the sanitizers.
Ms Scaled(Ms bound);

inline std::string TempDir() { return tk::NewTempDir(); }

// An LServer on 127.0.0.1; a client that finds nobody would launch one on
// its port, for a bounded life, instead of on the default port.
class LServer : public tk::LServer {
public:
    LServer();
};

// Counts broadcasts; texts can be kept for exact checks.
class Counter : public CTarnClientCustomer {
public:
    explicit Counter(bool keep = false) : m_keep(keep) {}
    void BroadcastReceived(CString& strText) override;
    size_t Count() const { return m_count.load(); }
    std::vector<std::string> Texts() const;
    bool WaitFor(size_t n, Ms bound) const;

private:
    bool m_keep;
    std::atomic<size_t> m_count{0};
    mutable std::mutex m_mutex;
    std::vector<std::string> m_texts;
};

class Client : public CTarnClient {
public:
    using CTarnClient::CTarnClient;
    int State() const { return m_nState.load(); }
    bool WaitState(int s, Ms bound = Ms(5000)) const;
};

// The LServer's counters of its loop (its status's "counters"), read
// through its control socket; false when it did not answer.
struct LoopCounts {
    uint64_t reads = 0, writes = 0, wakeups = 0, passes = 0, deliveries = 0, handoffs = 0;
    LoopCounts operator-(const LoopCounts& o) const {
        return {reads - o.reads,           writes - o.writes,          wakeups - o.wakeups,
                passes - o.passes,         deliveries - o.deliveries, handoffs - o.handoffs};
    }
};
bool ReadCounts(int port, LoopCounts* out);

// A client whose session the LServer has registered in repos r as BLOCAL:
// asking for BNET is answered with BLOCAL, after everything sent before.
void JoinLocal(Client& c, const std::string& repos);
bool WaitJoined(const std::vector<Client*>& clients, Ms bound);

}  // namespace rel

#endif
