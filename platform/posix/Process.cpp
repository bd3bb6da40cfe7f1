// CreateProcessA on fork and exec.
//
// The child is started by a double fork: the intermediate child exits at
// once and is reaped here, so the program runs re-parented and never
// becomes a zombie of the host. Whether exec worked comes back through a
// close-on-exec pipe: end of file without an error means the program runs.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "FaultPoint.h"
#include "Internal.h"

namespace plat {
namespace {

// Messages on the report pipe; 8 bytes, so each write is atomic.
struct Report {
    int tag;
    int value;
};
constexpr int kTagPid = 1;    // from the intermediate child: the program's pid
constexpr int kTagError = 2;  // from either child: the errno that stopped it

// Blanks separate words; double quotes group blanks into a word and are
// themselves dropped.
std::vector<std::string> SplitCommandLine(const char* line) {
    std::vector<std::string> words;
    std::string word;
    bool inWord = false, quoted = false;
    for (const char* p = line; *p; ++p) {
        char c = *p;
        if (c == '"') {
            quoted = !quoted;
            inWord = true;
        } else if ((c == ' ' || c == '\t') && !quoted) {
            if (inWord) words.push_back(word);
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (inWord) words.push_back(word);
    return words;
}

bool IsRegularFile(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Finds the program as execvp would, but before forking. 0 or an errno.
int ResolveProgram(const std::string& name, std::string* path) {
    if (name.empty()) return ENOENT;
    if (name.find('/') != std::string::npos) {
        *path = name;  // used as is; exec reports what is wrong with it
        return 0;
    }
    const char* env = ::getenv("PATH");
    std::string search = env ? env : "/usr/local/bin:/usr/bin:/bin";
    bool denied = false;
    size_t start = 0;
    for (;;) {
        size_t end = search.find(':', start);
        std::string dir = search.substr(start, end == std::string::npos ? std::string::npos : end - start);
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
        if (IsRegularFile(candidate)) {
            if (::access(candidate.c_str(), X_OK) == 0) {
                *path = candidate;
                return 0;
            }
            denied = true;
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return denied ? EACCES : ENOENT;
}

// Between fork and exec only async-signal-safe calls are made.
void SendReport(int fd, int tag, int value) {
    Report r{tag, value};
    ssize_t n;
    do {
        n = ::write(fd, &r, sizeof r);
    } while (n < 0 && errno == EINTR);
}

struct Launch {
    const char* path;
    char* const* argv;
    char* const* envp;
    const char* cwd;
    bool detached;
    int reportFd;
    int maxFd;
};

[[noreturn]] void RunProgram(const Launch& l) {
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
            SendReport(l.reportFd, kTagError, errno);
            _exit(127);
        }
        for (int fd = 0; fd < 3; ++fd) {
            if (nul != fd && ::dup2(nul, fd) < 0) {
                SendReport(l.reportFd, kTagError, errno);
                _exit(127);
            }
        }
    }
    // No descriptor of the host's reaches the program. Marking them
    // close-on-exec keeps the report pipe working until exec.
    bool marked = false;
#if defined(CLOSE_RANGE_CLOEXEC)
    marked = ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0;
#endif
    if (!marked) {
        for (int fd = 3; fd < l.maxFd; ++fd)
            if (fd != l.reportFd) ::close(fd);
    }
    if (l.cwd && ::chdir(l.cwd) != 0) {
        SendReport(l.reportFd, kTagError, errno);
        _exit(127);
    }
    ::execve(l.path, l.argv, l.envp);
    SendReport(l.reportFd, kTagError, errno);
    _exit(127);
}

[[noreturn]] void RunIntermediate(const Launch& l) {
    if (l.detached) ::setsid();
    pid_t pid = ::fork();
    if (pid < 0) {
        SendReport(l.reportFd, kTagError, errno);
        _exit(1);
    }
    if (pid == 0) RunProgram(l);
    SendReport(l.reportFd, kTagPid, static_cast<int>(pid));
    _exit(0);
}

BOOL Fail(DWORD code) {
    detail::SetError(code);
    return FALSE;
}

}  // namespace

BOOL CreateProcessA(const char* lpApplicationName, char* lpCommandLine,
                    void* /*lpProcessAttributes*/, void* /*lpThreadAttributes*/,
                    BOOL /*bInheritHandles*/, DWORD dwCreationFlags, void* lpEnvironment,
                    const char* lpCurrentDirectory, STARTUPINFOA* /*lpStartupInfo*/,
                    PROCESS_INFORMATION* lpProcessInformation) {
    PLAT_FAULT_POINT(CreateProcessA, FALSE);

    // Everything the child needs is made here, before forking.
    std::vector<std::string> args = SplitCommandLine(lpCommandLine ? lpCommandLine : "");
    std::string program;
    if (lpApplicationName) {
        program = lpApplicationName;
        if (args.empty()) args.push_back(program);
    } else {
        if (args.empty()) return Fail(ERROR_INVALID_PARAMETER);
        program = args[0];
    }
    std::string path;
    if (int err = ResolveProgram(program, &path)) return Fail(detail::Win32FromErrno(err));

    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);

    std::vector<char*> envp;
    char* const* envArg = environ;
    if (lpEnvironment) {
        // A Windows environment block: NAME=value texts, each NUL-ended,
        // the block ended by an empty one.
        for (char* p = static_cast<char*>(lpEnvironment); *p; p += std::strlen(p) + 1) envp.push_back(p);
        envp.push_back(nullptr);
        envArg = envp.data();
    }

    int maxFd = 1024;
    struct rlimit rl;
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
        maxFd = static_cast<int>(rl.rlim_cur < 1048576 ? rl.rlim_cur : 1048576);

    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return Fail(detail::Win32FromErrno(errno));

    Launch launch{path.c_str(), argv.data(), envArg, lpCurrentDirectory,
                  (dwCreationFlags & DETACHED_PROCESS) != 0, pipeFds[1], maxFd};
    pid_t mid = ::fork();
    if (mid < 0) {
        int err = errno;
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        return Fail(detail::Win32FromErrno(err));
    }
    if (mid == 0) RunIntermediate(launch);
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

    if (childErr != 0) return Fail(detail::Win32FromErrno(childErr));
    if (pid <= 0) return Fail(ERROR_NOT_ENOUGH_MEMORY);
    if (lpProcessInformation) {
        lpProcessInformation->hProcess = nullptr;
        lpProcessInformation->hThread = nullptr;
        lpProcessInformation->dwProcessId = static_cast<DWORD>(pid);
        lpProcessInformation->dwThreadId = 0;
    }
    return TRUE;
}

}  // namespace plat
