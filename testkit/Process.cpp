/*
 * Starts child processes, waits for them with a time limit, and reads their output. Spawn forks,
 * learns through a private pipe whether the program could be run, and records the pid in a table
 * of atomic slots. Reaping through WaitExit or Stop clears the slot again, so KillChildren can
 * signal whatever is still recorded. RunCapture combines these steps for a command whose output
 * and success are all that matter.
 */
#include "testkit/Process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>

extern char** environ;

namespace tk {

namespace {

// Every child started and not yet reaped: slots that a signal handler may
// read without a lock.
constexpr int kSlots = 256;
// 0 marks a free slot; static storage starts out as zeros.
std::atomic<pid_t> g_children[kSlots];

void Track(pid_t pid) {
    for (auto& slot : g_children) {
        // Must be reset for each slot, because a failed compare_exchange overwrites it with the
        // value it found.
        pid_t none = 0;
        if (slot.compare_exchange_strong(none, pid)) return;
    }
}

void Untrack(pid_t pid) {
    for (auto& slot : g_children) {
        pid_t mine = pid;
        if (slot.compare_exchange_strong(mine, 0)) return;
    }
}

// Folds both ways of ending into one number: exit code 3 stays 3, and death by SIGKILL (9) becomes
// 137.
int Status(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// True (with its status) once the child has ended and been reaped.
bool Reaped(pid_t pid, int* status) {
    int s = 0;
    pid_t r;
    do {
        r = ::waitpid(pid, &s, WNOHANG);
    } while (r < 0 && errno == EINTR);
    // A result of 0 means the child still runs, so the caller polls on. On an error *status is
    // left alone, and the callers here then return the -1 they started with.
    if (r != pid) return r < 0;  // not ours (any more): nothing to wait for
    *status = Status(s);
    Untrack(pid);
    return true;
}

}  // namespace

pid_t Spawn(const std::vector<std::string>& argv, const SpawnOptions& o) {
    if (argv.empty()) throw std::runtime_error("nothing to spawn");
    // Everything the child needs is made before the fork: after it only
    // async-signal-safe calls.
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
        std::string kv(*e);
        // An inherited variable that o.env also names is left out, so the child sees one value for
        // it: the one added below.
        if (!o.env.count(kv.substr(0, kv.find('=')))) envs.push_back(kv);
    }
    for (const auto& kv : o.env) envs.push_back(kv.first + "=" + kv.second);
    std::vector<char*> cargv, cenv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    // These pointers reach into the strings of envs, so envs must not grow or change from here
    // until execve.
    for (auto& e : envs) cenv.push_back(&e[0]);
    cenv.push_back(nullptr);

    const int mode = O_WRONLY | O_CREAT | O_CLOEXEC | (o.append ? O_APPEND : O_TRUNC);
    int out = -1, err = -1, pipeFds[2] = {-1, -1}, report[2];
    auto closeAll = [&] {
        for (int fd : {out, err, pipeFds[0], pipeFds[1]})
            if (fd >= 0) ::close(fd);
    };
    if (!o.stdoutFile.empty() && (out = ::open(o.stdoutFile.c_str(), mode, 0600)) < 0) {
        closeAll();
        throw std::runtime_error("cannot open " + o.stdoutFile);
    }
    // When both streams name the same file, the descriptor is duplicated instead of opened again.
    // The two then share one file offset, so neither stream overwrites what the other wrote.
    if (!o.stderrFile.empty() &&
        (err = o.stderrFile == o.stdoutFile ? ::fcntl(out, F_DUPFD_CLOEXEC, 0) : ::open(o.stderrFile.c_str(), mode, 0600)) < 0) {
        closeAll();
        throw std::runtime_error("cannot open " + o.stderrFile);
    }
    if (o.stdoutPipe && ::pipe2(pipeFds, O_CLOEXEC) != 0) {
        closeAll();
        throw std::runtime_error("pipe");
    }
    if (o.stdoutPipe) out = pipeFds[1];
    // Tells the parent how execve went. Both ends close on exec, so success shows up as end of
    // file, while a failure sends the errno value.
    if (::pipe2(report, O_CLOEXEC) != 0) {
        closeAll();
        throw std::runtime_error("pipe");
    }
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The death signal covers only a parent that dies after the prctl call; comparing parent
        // ids catches one that died between fork and that call.
        if (::getppid() != parent) ::_exit(127);  // the parent is gone already
        // The signal mask survives fork and execve. Without this, a SIGTERM blocked in the calling
        // thread would stay blocked in the child, and Stop would have to wait out its grace time.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // dup2 copies do not carry the close-on-exec flag, so they stay open in the new program
        // while the descriptors they came from are closed.
        if (out >= 0) ::dup2(out, 1);
        if (err >= 0) ::dup2(err, 2);
        ::execve(cargv[0], cargv.data(), cenv.data());
        int e = errno;
        (void)!::write(report[1], &e, sizeof e);
        ::_exit(127);
    }
    ::close(report[1]);
    if (o.stdoutPipe) {
        *o.stdoutPipe = pipeFds[0];
        // The caller owns the read end now, so it is taken out of closeAll's reach.
        pipeFds[0] = -1;
    }
    closeAll();
    if (pid < 0) {
        ::close(report[0]);
        throw std::runtime_error("fork: " + std::string(std::strerror(errno)));
    }
    Track(pid);
    int e = 0;
    ssize_t n;
    // Blocks until the child has either replaced itself or reported an error. The parent's write
    // end had to be closed first, or end of file would never come.
    do {
        n = ::read(report[0], &e, sizeof e);
    } while (n < 0 && errno == EINTR);
    ::close(report[0]);
    if (n > 0) {
        // The child exits by itself after reporting; this reaps it and frees its slot before the
        // throw.
        WaitExit(pid);
        if (o.stdoutPipe) ::close(*o.stdoutPipe);
        throw std::runtime_error("cannot run " + argv[0] + ": " + std::strerror(e));
    }
    return pid;
}

pid_t Spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            const std::string& stdoutFile, const std::string& stderrFile) {
    SpawnOptions o;
    o.env = env;
    o.stdoutFile = stdoutFile;
    o.stderrFile = stderrFile;
    return Spawn(argv, o);
}

int WaitExit(pid_t pid, Ms bound) {
    int status = -1;
    if (pid <= 0) return -1;
    // A child that ends within the bound gives its own status. Otherwise it is killed and reaped
    // below, and -1 tells the caller that it had to be.
    if (WaitUntil([&] { return Reaped(pid, &status); }, bound)) return status;
    ::kill(pid, SIGKILL);
    int s = 0;
    while (::waitpid(pid, &s, 0) < 0 && errno == EINTR) {
    }
    Untrack(pid);
    return -1;
}

int Stop(pid_t pid, Ms grace) {
    if (pid <= 0) return -1;
    ::kill(pid, SIGTERM);
    int status = -1;
    if (WaitUntil([&] { return Reaped(pid, &status); }, grace)) return status;
    ::kill(pid, SIGKILL);
    // Unlike a timeout in WaitExit, this passes on the status after the kill, so a child that
    // ignored SIGTERM normally shows as 137.
    return WaitExit(pid, Ms(5000));
}

bool Alive(pid_t pid) {
    if (pid <= 0) return false;
    siginfo_t info{};
    // WNOWAIT leaves an ended child unreaped, so a later WaitExit or Stop still gets its status. A
    // pid that is not a child of this process makes the call fail and counts as not alive.
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
    return info.si_pid == 0;  // nothing to report: still running
}

void KillChildren() {
    // Uses just atomic loads and kill, so a signal handler may call it. It reaps nothing, and the
    // slots stay filled until someone waits for the children.
    for (auto& slot : g_children) {
        pid_t pid = slot.load();
        if (pid > 0) ::kill(pid, SIGKILL);
    }
}

bool ReadLine(int fd, std::string* line, Ms bound) {
    const auto end = Clock::now() + bound;
    line->clear();
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // The remaining time is worked out anew on each pass, so a line arriving in small pieces
        // still has to fit into the one bound.
        int r = ::poll(&p, 1, static_cast<int>(Left(end).count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        char c;
        ssize_t n = ::read(fd, &c, 1);  // byte by byte: nothing past the line is taken
        if (n < 0 && errno == EINTR) continue;
        // End of file before a newline counts as failure, though the text read so far stays in
        // *line.
        if (n <= 0) return false;
        if (c == '\n') return true;
        *line += c;
    }
}

bool RunCapture(const std::vector<std::string>& argv, Ms bound, std::string* out) {
    SpawnOptions o;
    o.stderrFile = "/dev/null";
    int fd = -1;
    o.stdoutPipe = &fd;
    pid_t pid;
    try {
        pid = Spawn(argv, o);
    } catch (const std::exception&) {
        return false;
    }
    const auto end = Clock::now() + bound;
    bool timedOut = false;
    char buf[4096];
    for (;;) {
        Ms left = Left(end);
        pollfd p{fd, POLLIN, 0};
        // With no time left poll is skipped and r is 0, so a program that writes without pause is
        // cut off too.
        int r = left.count() ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            timedOut = true;
            break;
        }
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // Output is added to what *out already holds, and what came before a timeout stays there.
        out->append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    if (timedOut) ::kill(pid, SIGKILL);
    // Closing its output does not mean the child has ended, so it gets up to five more seconds.
    // Only exit code 0 without a timeout counts as success.
    return WaitExit(pid, Ms(5000)) == 0 && !timedOut;
}

}  // namespace tk
