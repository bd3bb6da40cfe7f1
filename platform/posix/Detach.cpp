#include "Detach.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace plat {
namespace posix {
namespace {

// Messages on the report pipe; 8 bytes, so each write is atomic.
struct Report {
    int tag;
    int value;
};
constexpr int kTagPid = 1;    // from the intermediate child: the program's pid
constexpr int kTagError = 2;  // from either child: the errno that stopped it

// Between fork and exec only async-signal-safe calls are made.
void SendReport(int fd, int tag, int value) {
    Report r{tag, value};
    ssize_t n;
    do {
        n = ::write(fd, &r, sizeof r);
    } while (n < 0 && errno == EINTR);
}

[[noreturn]] void RunProgram(const Launchee& l, int reportFd, int maxFd) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // Ignored signals would stay ignored across exec.
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);

    if (l.detached) {
        int nul = ::open("/dev/null", O_RDWR);
        if (nul < 0) {
            SendReport(reportFd, kTagError, errno);
            _exit(127);
        }
        for (int fd = 0; fd < 3; ++fd) {
            if (nul != fd && ::dup2(nul, fd) < 0) {
                SendReport(reportFd, kTagError, errno);
                _exit(127);
            }
        }
        if (nul > 2) ::close(nul);
    }
    // No descriptor of the caller's reaches the program. Marking them
    // close-on-exec keeps the report pipe working until exec.
    bool marked = false;
#if defined(CLOSE_RANGE_CLOEXEC)
    marked = ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0;
#endif
    if (!marked) {
        for (int fd = 3; fd < maxFd; ++fd)
            if (fd != reportFd) ::close(fd);
    }
    if (l.cwd && ::chdir(l.cwd) != 0) {
        SendReport(reportFd, kTagError, errno);
        _exit(127);
    }
    ::execve(l.path, l.argv, l.envp);
    SendReport(reportFd, kTagError, errno);
    _exit(127);
}

[[noreturn]] void RunIntermediate(const Launchee& l, int reportFd, int maxFd) {
    // A second fork after setsid: the program is nobody's session leader
    // and can never get a controlling terminal.
    if (l.detached) ::setsid();
    pid_t pid = ::fork();
    if (pid < 0) {
        SendReport(reportFd, kTagError, errno);
        _exit(1);
    }
    if (pid == 0) RunProgram(l, reportFd, maxFd);
    SendReport(reportFd, kTagPid, static_cast<int>(pid));
    _exit(0);
}

}  // namespace

int Launch(const Launchee& what, pid_t* pidOut) {
    int maxFd = 1024;
    struct rlimit rl;
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
        maxFd = static_cast<int>(rl.rlim_cur < 1048576 ? rl.rlim_cur : 1048576);

    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return errno;
    pid_t mid = ::fork();
    if (mid < 0) {
        int err = errno;
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        return err;
    }
    if (mid == 0) RunIntermediate(what, pipeFds[1], maxFd);
    ::close(pipeFds[1]);

    int pid = 0, childErr = 0;
    Report r;
    size_t have = 0;
    for (;;) {
        ssize_t n = ::read(pipeFds[0], reinterpret_cast<char*>(&r) + have, sizeof r - have);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        have += static_cast<size_t>(n);
        if (have < sizeof r) continue;
        have = 0;
        if (r.tag == kTagPid) pid = r.value;
        else if (r.tag == kTagError && childErr == 0) childErr = r.value;
    }
    ::close(pipeFds[0]);
    int status = 0;
    while (::waitpid(mid, &status, 0) < 0 && errno == EINTR) {
    }
    if (childErr != 0) return childErr;
    if (pid <= 0) return ENOMEM;
    if (pidOut) *pidOut = pid;
    return 0;
}

}  // namespace posix
}  // namespace plat
