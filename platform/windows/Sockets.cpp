// Windows Sockets: the real Winsock 2 calls, with the test seam's hooks.
//
// A SOCKET handed out here is a handle of this layer, mapped to Winsock's
// own: Winsock reuses a closed socket's value at once, so a thread that
// calls recv on a socket another thread has just closed could otherwise
// read from whatever socket got that value next. Our handles are never
// reused, and a call on a closed one fails with WSAENOTSOCK.
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "FaultPoint.h"
#ifdef TARNPLAT_FAULTS
#include "FaultsWin.h"
#endif

namespace plat {
namespace {

// Start-ups made through this layer, for the tests' view of the balance;
// Winsock keeps its own count, which is the one that matters.
std::atomic<int> g_startups{0};

struct SocketTable {
    // Every call looks its socket up; only socket and closesocket change
    // the table. Lookups share the lock, so that threads polling their
    // sockets never sleep on one another.
    std::shared_mutex m;
    std::unordered_map<SOCKET, ::SOCKET> map;
    SOCKET next = 0x1000;
};

// Never destroyed: calls may still run on other threads at exit.
SocketTable& Table() {
    static SocketTable* t = new SocketTable;
    return *t;
}

// Winsock's socket behind one of ours, or INVALID_SOCKET (WSAENOTSOCK set).
::SOCKET Real(SOCKET s) {
    SocketTable& t = Table();
    std::shared_lock<std::shared_mutex> lock(t.m);
    auto it = t.map.find(s);
    if (it != t.map.end()) return it->second;
    ::WSASetLastError(WSAENOTSOCK);
    return INVALID_SOCKET;
}

#ifdef TARNPLAT_FAULTS
std::atomic<std::uint32_t> g_pinnedAddress{0};

// A resolved entry with its addresses replaced; Winsock's own result
// belongs to Winsock, so the copy lives here, per thread like Winsock's.
struct HostCopy {
    hostent h{};
    std::string name;
    std::vector<std::uint32_t> addrs;
    std::vector<char*> list;
    char* aliases[1] = {nullptr};
};
thread_local HostCopy t_hostCopy;

hostent* Substituted(const hostent* real, std::uint32_t addr) {
    HostCopy& c = t_hostCopy;
    c.name = real->h_name ? real->h_name : "";
    c.addrs.clear();
    for (char** p = real->h_addr_list; p && *p; ++p) c.addrs.push_back(addr);
    if (c.addrs.empty()) c.addrs.push_back(addr);
    c.list.clear();
    for (std::uint32_t& a : c.addrs) c.list.push_back(reinterpret_cast<char*>(&a));
    c.list.push_back(nullptr);
    c.h.h_name = &c.name[0];
    c.h.h_aliases = c.aliases;
    c.h.h_addrtype = AF_INET;
    c.h.h_length = 4;
    c.h.h_addr_list = c.list.data();
    return &c.h;
}
#endif

}  // namespace

namespace detail {
int OpenStartups() { return g_startups.load(); }
}  // namespace detail

#ifdef TARNPLAT_FAULTS
void faults::PinHostAddress(std::uint32_t addrNetworkOrder) { g_pinnedAddress.store(addrNetworkOrder); }
#endif

int WSAStartup(WORD wVersionRequested, WSADATA* lpWSAData) {
#ifdef TARNPLAT_FAULTS
    {
        // WSAStartup reports its error as its result, not as the last error.
        int err = 0;
        if (faults::detail::Check(faults::Call::WSAStartup, &err)) return err;
    }
#endif
    int rc = ::WSAStartup(wVersionRequested, lpWSAData);
    if (rc == 0) g_startups.fetch_add(1);
    return rc;
}

int WSACleanup() {
    PLAT_FAULT_POINT(WSACleanup, SOCKET_ERROR);
    int rc = ::WSACleanup();
    if (rc == 0) {
        int n = g_startups.load();
        while (n > 0 && !g_startups.compare_exchange_weak(n, n - 1)) {
        }
    }
    return rc;
}

SOCKET socket(int af, int type, int protocol) {
    PLAT_FAULT_POINT(socket, INVALID_SOCKET);
    ::SOCKET real = ::socket(af, type, protocol);
    if (real == INVALID_SOCKET) return INVALID_SOCKET;
    // Sockets are inheritable handles: a child the host starts with
    // inherited handles (to read a compiler's output through pipes, say)
    // would hold the connection open after the client has closed it.
    // Should the flag not clear, the socket still serves.
    (void)::SetHandleInformation(reinterpret_cast<HANDLE>(real), HANDLE_FLAG_INHERIT, 0);
    SocketTable& t = Table();
    std::lock_guard<std::shared_mutex> lock(t.m);
    SOCKET s = t.next;
    t.next += 4;
    t.map.emplace(s, real);
    return s;
}

#ifdef TARNPLAT_FAULTS
namespace faults {
int SocketInheritable(SOCKET s) {
    ::SOCKET real = Real(s);
    DWORD flags = 0;
    if (real == INVALID_SOCKET || !::GetHandleInformation(reinterpret_cast<HANDLE>(real), &flags)) return -1;
    return (flags & HANDLE_FLAG_INHERIT) ? 1 : 0;
}
}  // namespace faults
#endif

int connect(SOCKET s, const sockaddr* name, int namelen) {
    PLAT_FAULT_POINT(connect, SOCKET_ERROR);
    ::SOCKET real = Real(s);
    if (real == INVALID_SOCKET) return SOCKET_ERROR;
    return ::connect(real, name, namelen);
}

int SocketPeerOwner(SOCKET s, unsigned long* pOwner) {
    PLAT_PEER_OWNER_FAULT_POINT(pOwner);
    ::SOCKET real = Real(s);
    if (real == INVALID_SOCKET) return PEER_OWNER_UNKNOWN;
    return TcpPeerOwner(static_cast<std::intptr_t>(real), pOwner);
}

bool SocketAwaitPeerAccept(SOCKET s, DWORD waitMs) {
    ::SOCKET real = Real(s);
    return real == INVALID_SOCKET || TcpAwaitPeerAccept(static_cast<std::intptr_t>(real), waitMs);
}

int closesocket(SOCKET s) {
    PLAT_FAULT_POINT(closesocket, SOCKET_ERROR);
    ::SOCKET real;
    {
        SocketTable& t = Table();
        std::lock_guard<std::shared_mutex> lock(t.m);
        auto it = t.map.find(s);
        if (it == t.map.end()) {
            ::WSASetLastError(WSAENOTSOCK);
            return SOCKET_ERROR;
        }
        real = it->second;
        t.map.erase(it);
    }
    // closesocket wakes a receive blocked on the socket in another thread
    // (Windows, Wine), so it cannot wait for the calls in flight; shutdown
    // first sends the end of stream at once whatever the linger state. Its
    // result does not matter.
    ::shutdown(real, SD_BOTH);
    return ::closesocket(real);
}

int send(SOCKET s, const char* buf, int len, int flags) {
    int shortBytes = -1;
    PLAT_SEND_FAULT_POINT(shortBytes);
    ::SOCKET real = Real(s);
    if (real == INVALID_SOCKET) return SOCKET_ERROR;
    if (shortBytes >= 0 && shortBytes < len) {
        len = shortBytes;
        if (len == 0) return 0;
    }
    return ::send(real, buf, len, flags);
}

int WSASend(SOCKET s, WSABUF* lpBuffers, DWORD dwBufferCount, DWORD* lpNumberOfBytesSent, DWORD dwFlags,
            void* lpOverlapped, void* lpCompletionRoutine) {
    int shortBytes = -1;
    PLAT_SEND_FAULT_POINT(shortBytes);
    ::SOCKET real = Real(s);
    if (real == INVALID_SOCKET) return SOCKET_ERROR;
    if (lpOverlapped || lpCompletionRoutine) {
        ::WSASetLastError(WSAEINVAL);
        return SOCKET_ERROR;
    }
    if (shortBytes < 0)
        return ::WSASend(real, lpBuffers, dwBufferCount, lpNumberOfBytesSent, dwFlags, nullptr, nullptr);
    // A test rule lets only shortBytes through: the pieces cut there.
    std::vector<::WSABUF> cut;
    unsigned long left = static_cast<unsigned long>(shortBytes);
    for (DWORD i = 0; i < dwBufferCount && left > 0; ++i) {
        ::WSABUF b = lpBuffers[i];
        if (b.len > left) b.len = left;
        left -= b.len;
        cut.push_back(b);
    }
    if (cut.empty()) {
        if (lpNumberOfBytesSent) *lpNumberOfBytesSent = 0;
        return 0;
    }
    return ::WSASend(real, cut.data(), static_cast<DWORD>(cut.size()), lpNumberOfBytesSent, dwFlags, nullptr, nullptr);
}

int recv(SOCKET s, char* buf, int len, int flags) {
    PLAT_FAULT_POINT(recv, SOCKET_ERROR);
    ::SOCKET real = Real(s);
    if (real == INVALID_SOCKET) return SOCKET_ERROR;
    return ::recv(real, buf, len, flags);
}

int ioctlsocket(SOCKET s, long cmd, unsigned long* argp) {
    PLAT_FAULT_POINT(ioctlsocket, SOCKET_ERROR);
    ::SOCKET real = Real(s);
    if (real == INVALID_SOCKET) return SOCKET_ERROR;
    // As on POSIX: no FIONBIO, the layer's sockets stay blocking.
    if (cmd != FIONREAD) {
        ::WSASetLastError(WSAEINVAL);
        return SOCKET_ERROR;
    }
    return ::ioctlsocket(real, cmd, argp);
}

int gethostname(char* name, int namelen) {
    PLAT_FAULT_POINT(gethostname, SOCKET_ERROR);
    return ::gethostname(name, namelen);
}

hostent* gethostbyname(const char* name) {
    PLAT_FAULT_POINT(gethostbyname, nullptr);
    hostent* h = ::gethostbyname(name);
#ifdef TARNPLAT_FAULTS
    if (h) {
        std::uint32_t sub = faults::detail::SubstituteAddress();
        if (sub == 0) sub = g_pinnedAddress.load();
        if (sub != 0) return Substituted(h, sub);
    }
#endif
    return h;
}

unsigned short htons(unsigned short hostshort) { return ::htons(hostshort); }

}  // namespace plat
