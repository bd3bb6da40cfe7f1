// Child processes, ports and time bounds of the end-to-end benchmark.
#ifndef PERF_PROC_H
#define PERF_PROC_H

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace perf {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d);

// The first IPv4 address of the host name (where a CTarnClient connects);
// empty with *why set when it cannot be found.
std::string HostAddress(std::string* why);
bool IsLoopback(const std::string& ipv4);

// A port on 127.0.0.0/8 that was free a moment ago.
int FreePort(const std::string& address);
// Until something accepts on address:port, at most `limit`.
bool WaitForListener(const std::string& address, int port, Clock::duration limit);

// Starts argv[0] with stdout and stderr appended to logPath. The child gets
// SIGTERM when the benchmark dies, so nothing it starts outlives it.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& logPath);
// Runs argv, returns its standard output; kills it after `limit`.
bool RunCapture(const std::vector<std::string>& argv, Clock::duration limit, std::string* out);
// SIGTERM, then SIGKILL after a short grace; reaps it.
void Stop(pid_t pid);
bool Alive(pid_t pid);

// Resident and peak memory of a process, in KiB (from /proc/PID/status).
bool MemoryOf(pid_t pid, long* rssKiB, long* hwmKiB);

// Ends the whole benchmark (children included) once `limit` has passed.
void StartWatchdog(Clock::duration limit);

std::string MachineLine();

}  // namespace perf

#endif
