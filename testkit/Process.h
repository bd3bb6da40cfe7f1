// Child processes with bounds: started, waited for, stopped by their pid.
// Every child gets SIGTERM when the thread that started it ends (the
// program dying included), so none outlives a crashed test: start them
// from a thread that lives as long as they should.
#ifndef TESTKIT_PROCESS_H
#define TESTKIT_PROCESS_H

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "testkit/Wait.h"

namespace tk {

struct SpawnOptions {
    SpawnOptions() {}  // not an aggregate: a braced list means an environment
    std::map<std::string, std::string> env;  // added to, or replacing in, ours
    std::string stdoutFile, stderrFile;      // truncated; else inherited
    bool append = false;                     // append to the files instead
    int* stdoutPipe = nullptr;               // else: the read end of a pipe on its stdout
};

// Starts argv[0] (a path). Throws when it cannot be started.
pid_t Spawn(const std::vector<std::string>& argv, const SpawnOptions& options = {});
pid_t Spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            const std::string& stdoutFile = "", const std::string& stderrFile = "");

// Exit status, 128 + signal, or -1 when it did not end within the bound
// (it is then killed and reaped).
int WaitExit(pid_t pid, Ms bound = Ms(10000));
// SIGTERM, then SIGKILL after the grace; the status as WaitExit.
int Stop(pid_t pid, Ms grace = Ms(5000));
// Not ended yet (and not reaped).
bool Alive(pid_t pid);
// SIGKILL to every child started here and not yet reaped (async-signal-safe).
void KillChildren();

// Runs argv with its stdout captured; false on time-out (killed) or a
// status other than 0.
bool RunCapture(const std::vector<std::string>& argv, Ms bound, std::string* out);
// One line from a descriptor, without its newline; false on end or time-out.
bool ReadLine(int fd, std::string* line, Ms bound);

}  // namespace tk

#endif
