// An LServer child process on loopback for a test: on a port the system
// chooses (which it reports once listening) or on one the test holds; it
// exits by itself once idle, and is ended by its pid with the object.
#ifndef TESTKIT_LSERVER_H
#define TESTKIT_LSERVER_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "testkit/Wait.h"

namespace tk {

struct LServerOptions {
    LServerOptions() {}  // not an aggregate: a braced list of options means `extra`
    std::string program;               // empty: the one of this build
    std::string address = "127.0.0.1";
    std::vector<std::string> extra;    // more options
    int port = 0;                      // 0: the system's choice
    double idleExit = 30;
    std::string log;                   // empty: a file in a folder of its own
};

class LServer {
public:
    explicit LServer(LServerOptions options = {});  // throws when it does not start
    explicit LServer(std::vector<std::string> extra);
    ~LServer();
    LServer(const LServer&) = delete;
    LServer& operator=(const LServer&) = delete;

    int Port() const { return m_port; }
    pid_t Pid() const { return m_pid; }
    bool Running() const { return m_pid > 0; }
    const std::string& LogPath() const { return m_log; }
    std::string LogText() const;
    bool WaitLog(const std::string& text, Ms bound = Ms(5000)) const;
    int Stop();           // SIGTERM (after SIGCONT); the exit status
    int WaitExit(Ms bound = Ms(10000));  // until it ends by itself; the status as tk::WaitExit
    int Kill();           // SIGKILL; the status seen
    void Pause(bool on);  // SIGSTOP / SIGCONT

private:
    int m_port = 0;
    std::string m_log;
    pid_t m_pid = -1;
};

}  // namespace tk

#endif
