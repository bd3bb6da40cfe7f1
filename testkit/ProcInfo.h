// What a process holds, read from /proc (pid 0: this process), and the
// kernel's queues of a TCP connection: for tests that wait on the event
// itself instead of sleeping.
#ifndef TESTKIT_PROCINFO_H
#define TESTKIT_PROCINFO_H

#include <cstdint>
#include <vector>

namespace tk {

// Threads of this process (any platform).
int CountThreads();
// The calling thread's system-wide id, and whether the thread of that id
// (of this process) has ended.
long CurrentThreadId();
bool ThreadEnded(long id);
#if !defined(_WIN32)
int CountFds(int pid = 0);
int CountThreads(int pid);
// The thread ids of a process.
std::vector<int> Threads(int pid = 0);
// True when the thread sleeps inside that system call (a SYS_ number).
bool BlockedIn(int pid, int tid, long syscall);
// True when any thread of the process does.
bool AnyBlockedIn(int pid, long syscall);
// The send and receive queues of the IPv4 TCP socket with that local and
// remote end (addresses in network byte order, ports in host order).
bool TcpQueues(std::uint32_t localAddr, int localPort, std::uint32_t remoteAddr, int remotePort, long* tx,
               long* rx);
#endif

}  // namespace tk

#endif
