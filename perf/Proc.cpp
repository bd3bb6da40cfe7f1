/*
 * Measures the host and single processes through /proc and the POSIX clocks, and bounds how long
 * the benchmark may run. The readers keep no state: every call opens its source afresh, so two
 * calls give two moments. StartWatchdog sets up two ways out, a signal handler and a detached
 * timer thread. Both end the children first and then leave through _exit, which runs no
 * destructors or atexit handlers.
 */
#include "Proc.h"

#include <arpa/inet.h>
#include <sched.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <csignal>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "testkit/Ports.h"
#include "testkit/Process.h"

namespace perf {

namespace {

// The exit status follows the shell's convention: SIGINT (2) gives 130, SIGTERM (15) gives 143.
void OnSignal(int sig) {
    tk::KillChildren();  // async-signal-safe
    ::_exit(128 + sig);
}

}  // namespace

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string HostAddress(std::string* why) {
    const std::uint32_t a = tk::HostAddress();
    if (a == 0) {
        *why = "the host name has no IPv4 address";
        return {};
    }
    return tk::AddressText(a);
}

bool IsLoopback(const std::string& ipv4) {
    in_addr a{};
    if (::inet_pton(AF_INET, ipv4.c_str(), &a) != 1) return false;
    return (ntohl(a.s_addr) >> 24) == 127;
}

bool MemoryOf(pid_t pid, long* rssKiB, long* hwmKiB) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    int found = 0;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) { *rssKiB = std::atol(line.c_str() + 6); ++found; }
        if (line.rfind("VmHWM:", 0) == 0) { *hwmKiB = std::atol(line.c_str() + 6); ++found; }
    }
    // Both lines are required. A process that is gone has no status file, so the loop never turns
    // and the answer is false with both outputs untouched.
    return found == 2;
}

double CpuSeconds(pid_t pid) {
    clockid_t clock;
    timespec ts{};
    if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &ts) != 0) return -1;
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void StartWatchdog(Clock::duration limit) {
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    // Writing to a connection the peer has closed then fails with EPIPE instead of killing the
    // benchmark.
    std::signal(SIGPIPE, SIG_IGN);
    std::thread([limit] {
        std::this_thread::sleep_for(limit);
        std::fprintf(stderr, "tarn_bench: time limit of %.0f s reached, stopping\n", Seconds(limit));
        tk::KillChildren();
        // _exit does not flush stdio, so rows still buffered for a pipe or file would be lost.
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
    std::string line2 = std::to_string(std::thread::hardware_concurrency()) + " CPUs (" + model + "), Linux " + u.release;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0 &&
        static_cast<unsigned>(CPU_COUNT(&set)) != std::thread::hardware_concurrency())
        line2 += ", this run on " + std::to_string(CPU_COUNT(&set)) + " of them (taskset)";
    return line2;
}

std::string LoadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

}  // namespace perf
