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

// Ends the whole benchmark (children included) once `limit` has passed.
void StartWatchdog(Clock::duration limit);

std::string MachineLine();

}  // namespace perf

#endif
