// Test support: an LServer child process on a free loopback port, and a
// raw client that speaks frames and message texts through the project's
// frame unit and codec (so that tests can also send exact bytes).
#ifndef LSERVER_TESTS_SUPPORT_H
#define LSERVER_TESTS_SUPPORT_H

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tarnmsg61/CString.h"
#include "tarnmsg61/BcMsg.h"
#include "tarnmsg61/Frame.h"

namespace lsrvtest {

using Ms = std::chrono::milliseconds;

std::string TempDir();              // fresh folder, removed at exit of the test program
unsigned short FreePort();          // a port on 127.0.0.1 that nobody listens on now
std::string ReadFile(const std::string& path);
// Polls until pred is true or the bound passes.
template <class Pred>
bool WaitFor(Pred pred, Ms bound = Ms(5000)) {
    auto end = std::chrono::steady_clock::now() + bound;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        struct timespec ts{0, 5 * 1000 * 1000};
        nanosleep(&ts, nullptr);
    }
    return true;
}

// Runs a program; env entries are added to (or replace in) the environment.
pid_t Spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
            const std::string& stdoutFile = "", const std::string& stderrFile = "");
// Exit status, or -1 when it did not end within the bound (it is then killed).
int WaitExit(pid_t pid, Ms bound = Ms(5000));

// An LServer on 127.0.0.1, ended by its pid when the object goes (it also
// exits by itself once idle).
class LServer {
public:
    explicit LServer(std::vector<std::string> extra = {}, unsigned short port = 0);
    ~LServer();
    unsigned short Port() const { return m_port; }
    pid_t Pid() const { return m_pid; }
    const std::string& LogPath() const { return m_log; }
    std::string LogText() const { return ReadFile(m_log); }
    bool WaitLog(const std::string& text, Ms bound = Ms(5000)) const;
    int Stop();  // exit status

private:
    unsigned short m_port;
    std::string m_log;
    pid_t m_pid = -1;
};

// A blocking client on 127.0.0.1 with receive time-outs.
class RawClient {
public:
    explicit RawClient(unsigned short port);
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    void SendBytes(const std::string& bytes);
    void SendText(const std::string& text);  // as frames
    void Send(tagBCMSG& msg);
    void Repos(const std::string& r);
    void Attach(const std::string& a, const std::string& b);
    void AddTarget(const std::string& t);
    void DelTarget(const std::string& t);
    void State(const char* word);
    void Notify(int code, const std::string& text);

    // The next whole message, or null on time-out or a closed link.
    std::unique_ptr<tagBCMSG> Next(Ms bound = Ms(5000));
    // The broadcasts that the LServer had queued for this client up to now:
    // a state request whose answer comes behind them marks the end.
    // `state` is the word to return to afterwards.
    std::vector<std::string> Sync(const char* state = "BLOCAL");
    // True once the LServer has closed the link (data before that is skipped).
    bool WaitClosed(Ms bound = Ms(10000));
    void Close();
    int Fd() const { return m_fd; }

private:
    bool Fill(Ms bound);
    int m_fd = -1;
    bool m_closed = false;
    std::string m_in;  // received, not yet fed to the reader
    tarnframe::MessageReader m_reader{tarnframe::kMaxMessageBytes};
};

}  // namespace lsrvtest

#endif
