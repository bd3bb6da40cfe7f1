#include "ControlClient.h"

#include <cstdio>
#include <cstring>

#include "ControlPath.h"

#ifdef _WIN32
#include <windows.h>

#include "OwnerPipe.h"
#else
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#endif

// The reply, as it comes: to stdout, or to stderr when the LServer refused
// the request. 0 for a reply, 1 for a refusal or none. read gives up to n
// bytes, 0 at the end.
namespace {

template <typename Read>
int PrintReply(Read read) {
    char buf[65536];
    bool refused = false, first = true;
    for (;;) {
        const long n = read(buf, sizeof buf);
        if (n <= 0) break;
        if (first && std::strncmp(buf, "error:", n < 6 ? static_cast<size_t>(n) : 6) == 0) refused = true;
        first = false;
        std::fwrite(buf, 1, static_cast<size_t>(n), refused ? stderr : stdout);
        std::fflush(refused ? stderr : stdout);
    }
    return refused || first ? 1 : 0;
}

// The whole reply, read as it comes.
template <typename Read>
std::string ReadReply(Read read) {
    std::string all;
    char buf[256];
    for (long n; (n = read(buf, sizeof buf)) > 0;) all.append(buf, static_cast<size_t>(n));
    return all;
}

// The pid in the LServer's "stopping PID", or 0 after a line on standard error.
long StoppingPid(int port, const std::string& answer) {
    long pid = 0;
    if (std::sscanf(answer.c_str(), "stopping %ld", &pid) == 1 && pid > 0) return pid;
    std::fprintf(stderr, "tarn: the LServer on port %d did not take the stop request: %s\n", port,
                 answer.empty() ? "no answer\n" : answer.c_str());
    return 0;
}

int Stopped(int port, long pid, bool gone, double waitSeconds) {
    if (!gone) {
        std::fprintf(stderr, "tarn: the LServer on port %d (pid %ld) is still running after %g s\n", port, pid,
                     waitSeconds);
        return 1;
    }
    std::printf("stopped the LServer on port %d (pid %ld)\n", port, pid);
    return 0;
}

}  // namespace

#ifdef _WIN32

namespace {

// The control pipe of the port's LServer with the request sent, or null
// after a line on standard error.
HANDLE OpenPipe(int port, const std::string& request) {
    std::string error;
    const std::string name = control::SocketPath(port, &error);
    if (name.empty()) {
        std::fprintf(stderr, "tarn: %s\n", error.c_str());
        return nullptr;
    }
    bool absent = false;
    HANDLE h = static_cast<HANDLE>(ownpipe::Open(name, 5000, &error, &absent));
    if (h == nullptr) {
        if (absent) std::fprintf(stderr, "tarn: no LServer answers on port %d (no control pipe %s)\n", port, name.c_str());
        else std::fprintf(stderr, "tarn: %s\n", error.c_str());
        return nullptr;
    }
    const std::string line = request + "\n";
    DWORD written = 0;
    if (!WriteFile(h, line.data(), static_cast<DWORD>(line.size()), &written, nullptr) || written != line.size()) {
        std::fprintf(stderr, "tarn: cannot send to the LServer's control pipe (error %lu)\n", GetLastError());
        CloseHandle(h);
        return nullptr;
    }
    return h;
}

long ReadPipe(HANDLE h, char* buf, size_t n) {
    DWORD got = 0;
    return ReadFile(h, buf, static_cast<DWORD>(n), &got, nullptr) ? static_cast<long>(got) : -1;
}

}  // namespace

int ControlRequest(int port, const std::string& request) {
    HANDLE h = OpenPipe(port, request);
    if (h == nullptr) return 1;
    const int rc = PrintReply([h](char* buf, size_t n) { return ReadPipe(h, buf, n); });
    CloseHandle(h);
    return rc;
}

int ControlStop(int port, double waitSeconds) {
    HANDLE h = OpenPipe(port, "stop");
    if (h == nullptr) return 1;
    const std::string answer = ReadReply([h](char* buf, size_t n) { return ReadPipe(h, buf, n); });
    CloseHandle(h);
    const long pid = StoppingPid(port, answer);
    if (pid == 0) return 1;
    // Gone once the process is: its port and control pipe are free then.
    bool gone = true;
    if (HANDLE p = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid))) {
        gone = WaitForSingleObject(p, static_cast<DWORD>(waitSeconds * 1000)) == WAIT_OBJECT_0;
        CloseHandle(p);
    }
    return Stopped(port, pid, gone, waitSeconds);
}

#else

namespace {

// Connects to the control socket of the port's LServer and sends the
// request; the descriptor, or -1 after a line on standard error.
int Open(int port, const std::string& request) {
    std::string error;
    const std::string path = control::SocketPath(port, &error);
    if (path.empty()) {
        std::fprintf(stderr, "tarn: %s\n", error.c_str());
        return -1;
    }
    const std::string dir = path.substr(0, path.rfind('/'));
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0 && errno == ENOENT) {
        std::fprintf(stderr, "tarn: no LServer with a control socket on port %d (%s is missing)\n", port, dir.c_str());
        return -1;
    }
    // A socket in a folder that others may enter could be anybody's.
    if (!control::PrivateFolder(path, false, &error)) {
        std::fprintf(stderr, "tarn: %s\n", error.c_str());
        return -1;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        std::fprintf(stderr, "tarn: socket: %s\n", std::strerror(errno));
        return -1;
    }
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        const int e = errno;
        ::close(fd);
        if (e == ENOENT || e == ECONNREFUSED)
            std::fprintf(stderr, "tarn: no LServer answers on port %d (no control socket at %s)\n", port,
                         path.c_str());
        else
            std::fprintf(stderr, "tarn: cannot reach the LServer's control socket %s: %s\n", path.c_str(),
                         std::strerror(e));
        return -1;
    }
    const std::string line = request + "\n";
    if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
        std::fprintf(stderr, "tarn: cannot send to the LServer's control socket: %s\n", std::strerror(errno));
        ::close(fd);
        return -1;
    }
    return fd;
}

long Receive(int fd, char* buf, size_t n) {
    for (;;) {
        const ssize_t got = ::recv(fd, buf, n, 0);
        if (got < 0 && errno == EINTR) continue;
        return static_cast<long>(got);
    }
}

// Whether the process is still running: a zombie has exited (its parent,
// which may be anybody, has not reaped it yet).
bool Running(long pid) {
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return true;
    char line[512];
    const size_t n = std::fread(line, 1, sizeof line - 1, f);
    std::fclose(f);
    line[n] = '\0';
    const char* close = std::strrchr(line, ')');  // the name may hold anything but ends there
    return !(close && close[1] == ' ' && (close[2] == 'Z' || close[2] == 'X'));
}

}  // namespace

int ControlRequest(int port, const std::string& request) {
    const int fd = Open(port, request);
    if (fd < 0) return 1;
    const int rc = PrintReply([fd](char* buf, size_t n) { return Receive(fd, buf, n); });
    ::close(fd);
    return rc;
}

int ControlStop(int port, double waitSeconds) {
    const int fd = Open(port, "stop");
    if (fd < 0) return 1;
    const std::string answer = ReadReply([fd](char* buf, size_t n) { return Receive(fd, buf, n); });
    ::close(fd);
    const long pid = StoppingPid(port, answer);
    if (pid == 0) return 1;
    // Gone once the process is: its port and control socket are free then.
    int waited = 0;
    while (Running(pid) && waited < waitSeconds * 1000) {
        ::usleep(20 * 1000);
        waited += 20;
    }
    return Stopped(port, pid, !Running(pid), waitSeconds);
}

#endif
