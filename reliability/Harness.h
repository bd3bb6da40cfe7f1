// What the fault and load tests share: a real LServer child process on a
// free loopback port, helper processes, counts from /proc, and the client
// with its state opened for reading.
#ifndef RELIABILITY_HARNESS_H
#define RELIABILITY_HARNESS_H

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tarnlclient61/TarnClient.h"

namespace rel {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

// Heavy cases are scaled down under the sanitizers (set by the build).
int ScaledClients();
int ScaledCycles();

unsigned short FreePort();
std::string TempDir();  // removed when the test program ends
std::string ReadFile(const std::string& path);
bool WaitUntil(const std::function<bool()>& cond, Ms bound = Ms(5000));

// Entries of /proc/<pid>/fd and /proc/<pid>/task (pid 0: this process).
int CountFds(pid_t pid = 0);
int CountThreads(pid_t pid = 0);

pid_t Spawn(const std::vector<std::string>& argv, const std::string& stdoutFile = "");
// Exit status, 128 + signal, or -1 when it did not end within the bound
// (it is then killed).
int WaitExit(pid_t pid, Ms bound = Ms(10000));

// An LServer on 127.0.0.1 that exits by itself once idle; ended by its pid.
class LServer {
public:
    LServer();
    ~LServer();
    unsigned short Port() const { return m_port; }
    pid_t Pid() const { return m_pid; }
    std::string LogText() const { return ReadFile(m_log); }
    bool WaitLog(const std::string& text, Ms bound = Ms(5000)) const;
    int Stop();          // SIGTERM; exit status
    int Kill();          // SIGKILL; the status seen
    void Pause(bool on); // SIGSTOP / SIGCONT

private:
    unsigned short m_port;
    std::string m_log;
    pid_t m_pid = -1;
};

// Points a launch at the test's LServer, should a client ever need one,
// so that nothing is started on the default port.
void PinLaunchTo(unsigned short port);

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

// A client whose session the LServer has registered in repos r as BLOCAL:
// asking for BNET is answered with BLOCAL, after everything sent before.
void JoinLocal(Client& c, const std::string& repos);
bool WaitJoined(const std::vector<Client*>& clients, Ms bound);

}  // namespace rel

#endif
