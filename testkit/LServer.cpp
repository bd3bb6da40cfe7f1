/*
 * Runs the LServer program as a child process and keeps its pid, port and log path. The
 * constructor spawns it and blocks until it prints its port on a pipe, so a finished object has a
 * usable port. Stop, WaitExit and Kill each reap the child and reset the pid to -1, after which
 * further calls to them return -1 and Pause does nothing.
 */
#include "testkit/LServer.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "testkit/Files.h"
#include "testkit/Process.h"

namespace tk {

namespace {

std::string DefaultProgram() {
#ifdef TESTKIT_LSERVER_PATH
    return TESTKIT_LSERVER_PATH;
#else
    throw std::runtime_error("no LServer program in this build");
#endif
}

// std::to_string writes six decimals, so trailing zeros go first and then a bare point: 30 becomes
// "30.000000", "30." and finally "30", while 0.5 becomes "0.5".
std::string Number(double seconds) {
    std::string s = std::to_string(seconds);
    while (s.size() > 1 && s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
    return s;
}

}  // namespace

// Delegates to the options constructor; the lambda is called on the spot to build its argument.
LServer::LServer(std::vector<std::string> extra) : LServer([&] {
    LServerOptions o;
    o.extra = std::move(extra);
    return o;
}()) {}

LServer::LServer(LServerOptions o) {
    m_log = o.log.empty() ? NewTempDir() + "/lserver.log" : o.log;
    std::vector<std::string> argv = {o.program.empty() ? DefaultProgram() : o.program,
                                     "--address", o.address,
                                     "--port", std::to_string(o.port),
                                     "--print-port",
                                     "--log", m_log,
                                     "--idle-exit", Number(o.idleExit)};
    argv.insert(argv.end(), o.extra.begin(), o.extra.end());
    SpawnOptions so;
    int out = -1;
    so.stdoutPipe = &out;
    m_pid = Spawn(argv, so);
    // It prints its port once it is fully started (sanitizer builds start slowly).
    std::string line;
    const bool up = ReadLine(out, &line, Ms(20000));
    ::close(out);
    // No line in time and a line that does not start with a number both end up as 0, which the
    // check below treats as a failed start.
    m_port = up ? std::atoi(line.c_str()) : 0;
    if (m_port <= 0) {
        // The destructor does not run when the constructor throws, so the child is ended here.
        // Doing it before LogText also lets the message include what the server logged while
        // stopping.
        const int status = Stop();
        throw std::runtime_error("the LServer did not start (status " + std::to_string(status) + "): " + LogText());
    }
}

LServer::~LServer() {
    if (m_pid > 0) Stop();
}

std::string LServer::LogText() const { return ReadFile(m_log); }

bool LServer::WaitLog(const std::string& text, Ms bound) const {
    return WaitUntil([&] { return LogText().find(text) != std::string::npos; }, bound);
}

int LServer::Stop() {
    if (m_pid <= 0) return -1;
    ::kill(m_pid, SIGCONT);  // in case a test left it paused
    const int status = tk::Stop(m_pid, Ms(10000));
    // Once reaped, the pid may be given to another process, so it is forgotten and no later signal
    // can go there.
    m_pid = -1;
    return status;
}

int LServer::WaitExit(Ms bound) {
    if (m_pid <= 0) return -1;
    const int status = tk::WaitExit(m_pid, bound);
    m_pid = -1;
    return status;
}

int LServer::Kill() {
    if (m_pid <= 0) return -1;
    ::kill(m_pid, SIGKILL);
    // SIGKILL also ends a paused process, so no SIGCONT is needed; a child ended by it reports 128
    // + 9 = 137.
    const int status = tk::WaitExit(m_pid);
    m_pid = -1;
    return status;
}

void LServer::Pause(bool on) {
    if (m_pid > 0) ::kill(m_pid, on ? SIGSTOP : SIGCONT);
}

}  // namespace tk
