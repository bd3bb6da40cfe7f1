#include "Proc.h"

#include <arpa/inet.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "testkit/Ports.h"
#include "testkit/Process.h"

namespace perf {

namespace {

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
    return found == 2;
}

void StartWatchdog(Clock::duration limit) {
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    std::signal(SIGPIPE, SIG_IGN);
    std::thread([limit] {
        std::this_thread::sleep_for(limit);
        std::fprintf(stderr, "tarn_bench: time limit of %.0f s reached, stopping\n", Seconds(limit));
        tk::KillChildren();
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
