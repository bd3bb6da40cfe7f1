#include "Proc.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

namespace perf {

namespace {

std::mutex g_childLock;
std::vector<pid_t> g_children;  // every pid we started and have not reaped

void Track(pid_t pid) {
    std::lock_guard<std::mutex> lock(g_childLock);
    g_children.push_back(pid);
}

void Untrack(pid_t pid) {
    std::lock_guard<std::mutex> lock(g_childLock);
    for (auto it = g_children.begin(); it != g_children.end(); ++it)
        if (*it == pid) { g_children.erase(it); return; }
}

void KillAllChildren() {
    std::lock_guard<std::mutex> lock(g_childLock);
    for (pid_t pid : g_children) ::kill(pid, SIGKILL);
}

void OnSignal(int sig) {
    // Only async-signal-safe calls: the list is read without its lock.
    for (pid_t pid : g_children) ::kill(pid, SIGKILL);
    ::_exit(128 + sig);
}

sockaddr_in Endpoint(const std::string& address, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<unsigned short>(port));
    ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    return a;
}

}  // namespace

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string HostAddress(std::string* why) {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) {
        *why = "gethostname failed";
        return {};
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(name, nullptr, &hints, &res) != 0 || !res) {
        *why = std::string("the host name ") + name + " has no IPv4 address";
        return {};
    }
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr, text, sizeof text);
    ::freeaddrinfo(res);
    return text;
}

bool IsLoopback(const std::string& ipv4) {
    in_addr a{};
    if (::inet_pton(AF_INET, ipv4.c_str(), &a) != 1) return false;
    return (ntohl(a.s_addr) >> 24) == 127;
}

int FreePort(const std::string& address) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = Endpoint(address, 0);
    int port = -1;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        socklen_t len = sizeof a;
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ::close(s);
    return port;
}

bool WaitForListener(const std::string& address, int port, Clock::duration limit) {
    auto deadline = Clock::now() + limit;
    do {
        int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = Endpoint(address, port);
        bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(s);
        if (ok) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (Clock::now() < deadline);
    return false;
}

static pid_t SpawnWith(const std::vector<std::string>& argv, int outFd, int errFd) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) ::_exit(127);  // the benchmark is already gone
        int in = ::open("/dev/null", O_RDONLY);
        ::dup2(in, 0);
        ::dup2(outFd, 1);
        ::dup2(errFd, 2);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    if (pid > 0) Track(pid);
    return pid;
}

pid_t Spawn(const std::vector<std::string>& argv, const std::string& logPath) {
    int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    pid_t pid = SpawnWith(argv, fd, fd);
    ::close(fd);
    return pid;
}

bool RunCapture(const std::vector<std::string>& argv, Clock::duration limit, std::string* out) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return false;
    int err = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    pid_t pid = SpawnWith(argv, p[1], err);
    ::close(p[1]);
    ::close(err);
    if (pid < 0) { ::close(p[0]); return false; }
    auto deadline = Clock::now() + limit;
    char buf[4096];
    bool timedOut = false;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) { timedOut = true; break; }
        pollfd pfd{p[0], POLLIN, 0};
        int r = ::poll(&pfd, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) { timedOut = true; break; }
        ssize_t n = ::read(p[0], buf, sizeof buf);
        if (n <= 0) break;
        out->append(buf, static_cast<size_t>(n));
    }
    ::close(p[0]);
    if (timedOut) ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    Untrack(pid);
    return !timedOut && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void Stop(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    auto deadline = Clock::now() + std::chrono::seconds(3);
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Untrack(pid);
}

bool Alive(pid_t pid) {
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, WNOHANG) == 0;
}

bool MemoryOf(pid_t pid, long* rssKiB, long* hwmKiB) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    int found = 0;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) { *rssKiB = std::atol(line.c_str() + 6); ++found; }
        if (line.rfind("VmHWM:", 0) == 0) { *hwmKiB = std::atol(line.c_str() + 6); ++found; }
    }
    return found == 2;
}

void StartWatchdog(Clock::duration limit) {
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    std::signal(SIGPIPE, SIG_IGN);
    std::thread([limit] {
        std::this_thread::sleep_for(limit);
        std::fprintf(stderr, "tarn_bench: time limit of %.0f s reached, stopping\n", Seconds(limit));
        KillAllChildren();
        std::fflush(stdout);
        ::_exit(3);
    }).detach();
}

std::string MachineLine() {
    std::string model = "unknown CPU";
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("model name", 0) == 0) {
            auto c = line.find(':');
            if (c != std::string::npos) model = line.substr(c + 2);
            break;
        }
    utsname u{};
    ::uname(&u);
    return std::to_string(std::thread::hardware_concurrency()) + " CPUs (" + model + "), Linux " + u.release;
}

}  // namespace perf
