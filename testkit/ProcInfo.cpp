/*
 * Answers questions about threads, descriptors and TCP queues from what the system reports at that
 * moment. On Windows it uses thread handles and a system-wide snapshot; elsewhere it lists folders
 * and parses text files under /proc. Results are snapshots that can change right after the call,
 * so a test waiting for a state has to ask repeatedly.
 */
#include "testkit/ProcInfo.h"

#if defined(_WIN32)
#include <windows.h>
#include <tlhelp32.h>
#else
#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "testkit/Files.h"
#endif

namespace tk {

#if defined(_WIN32)

long CurrentThreadId() { return static_cast<long>(GetCurrentThreadId()); }

bool ThreadEnded(long id) {
    HANDLE h = OpenThread(SYNCHRONIZE, FALSE, static_cast<DWORD>(id));
    if (h == nullptr) return true;
    // An ended thread can still be opened while someone holds a handle to it, so opening it proves
    // nothing. Its handle is signalled once it ends, and a timeout of 0 only looks without
    // waiting.
    const bool ended = WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
    CloseHandle(h);
    return ended;
}

int CountThreads() {
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snap == INVALID_HANDLE_VALUE) return -1;
    THREADENTRY32 e;
    // Thread32First fails unless the structure's size is set beforehand.
    e.dwSize = sizeof e;
    int n = 0;
    const DWORD self = GetCurrentProcessId();
    // The snapshot covers the threads of the whole system, whatever process id is passed, so the
    // owner is compared for each entry.
    for (BOOL ok = Thread32First(snap, &e); ok; ok = Thread32Next(snap, &e))
        if (e.th32OwnerProcessID == self) ++n;
    CloseHandle(snap);
    return n;
}

#else

namespace {

std::string ProcDir(int pid) { return pid ? "/proc/" + std::to_string(pid) : std::string("/proc/self"); }

// Names that start with a dot are skipped, which drops "." and "..". A folder that cannot be
// opened gives an empty list, so CountThreads(pid) is 0 for a process that is gone.
std::vector<std::string> Entries(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return names;
    while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    ::closedir(d);
    return names;
}

}  // namespace

int CountThreads() { return CountThreads(0); }

long CurrentThreadId() { return static_cast<long>(::syscall(SYS_gettid)); }

bool ThreadEnded(long id) {
    // A thread's entry goes once it has exited, joined or not.
    return ::access(("/proc/self/task/" + std::to_string(id)).c_str(), F_OK) != 0;
}

int CountThreads(int pid) { return static_cast<int>(Entries(ProcDir(pid) + "/task").size()); }

int CountFds(int pid) {
    const int n = static_cast<int>(Entries(ProcDir(pid) + "/fd").size());
    return pid == 0 ? n - 1 : n;  // the directory stream of this call is one of ours
}

std::vector<int> Threads(int pid) {
    std::vector<int> ids;
    for (const auto& name : Entries(ProcDir(pid) + "/task")) ids.push_back(std::atoi(name.c_str()));
    return ids;
}

bool BlockedIn(int pid, int tid, long syscall) {
    const std::string task = ProcDir(pid) + "/task/" + std::to_string(tid);
    // The state follows the command name in parentheses, which may hold blanks.
    const std::string stat = ReadFile(task + "/stat");
    const size_t paren = stat.rfind(')');
    // The state letter is two places after the last parenthesis: in "12 (a b) S 1" that is at
    // index 7 and the S at 9. Searching from the end copes with parentheses inside the name. A
    // thread that is gone reads as empty text and gives false.
    if (paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] != 'S') return false;
    std::istringstream in(ReadFile(task + "/syscall"));
    long nr = -1;
    if (!(in >> nr)) return true;  // the kernel does not tell: sleeping has to do
    return nr == syscall;
}

bool AnyBlockedIn(int pid, long syscall) {
    for (int tid : Threads(pid))
        if (BlockedIn(pid, tid, syscall)) return true;
    return false;
}

bool TcpQueues(std::uint32_t localAddr, int localPort, std::uint32_t remoteAddr, int remotePort, long* tx,
               long* rx) {
    // Lines: "sl local rem st tx_queue:rx_queue ...", addresses as the
    // kernel's 32-bit value in hex and the port in hex.
    char local[32], remote[32];
    std::snprintf(local, sizeof local, "%08X:%04X", localAddr, localPort);
    std::snprintf(remote, sizeof remote, "%08X:%04X", remoteAddr, remotePort);
    std::ifstream in("/proc/net/tcp");
    std::string line;
    // The first line holds the column titles.
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string sl, l, r, st, queues;
        if (!(fields >> sl >> l >> r >> st >> queues)) continue;
        if (l != local || r != remote) continue;
        *tx = std::strtol(queues.c_str(), nullptr, 16);
        // Both numbers are hex, and strtol stops at the colon: "00000010:00000003" gives tx 16 and
        // rx 3.
        const size_t colon = queues.find(':');
        *rx = colon == std::string::npos ? -1 : std::strtol(queues.c_str() + colon + 1, nullptr, 16);
        return true;
    }
    // No such connection is listed; tx and rx keep the values the caller gave them.
    return false;
}

#endif

}  // namespace tk
