// What the end-to-end benchmark needs beside the shared harness: its
// overall time bound, memory figures and the machine line.
#ifndef PERF_PROC_H
#define PERF_PROC_H

#include <sys/types.h>

#include <chrono>
#include <string>

namespace perf {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d);

// The first IPv4 address of the host name (where a CTarnClient connects),
// as text; empty with *why set when it cannot be found.
std::string HostAddress(std::string* why);
bool IsLoopback(const std::string& ipv4);

// Resident and peak memory of a process, in KiB (from /proc/PID/status).
bool MemoryOf(pid_t pid, long* rssKiB, long* hwmKiB);

// The CPU time (user and system, all threads) a process has used, in
// seconds; negative when it cannot be read.
double CpuSeconds(pid_t pid);

// A process's CPU time over a stretch: Start, then Stop gives the seconds
// (negative when not measured).
class CpuMeter {
public:
    explicit CpuMeter(pid_t pid) : m_pid(pid) {}
    void Start() { m_start = m_pid > 0 ? CpuSeconds(m_pid) : -1; }
    double Stop() const {
        if (m_start < 0) return -1;
        const double now = CpuSeconds(m_pid);
        return now < 0 ? -1 : now - m_start;
    }

private:
    pid_t m_pid;
    double m_start = -1;
};

// Ends the whole benchmark (children included) once `limit` has passed.
void StartWatchdog(Clock::duration limit);

// The CPUs, their model, the kernel, and how many CPUs this process may use.
std::string MachineLine();
// /proc/loadavg's first three figures.
std::string LoadAverage();

}  // namespace perf

#endif
