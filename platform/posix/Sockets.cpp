// Windows Sockets on POSIX sockets.
//
// A SOCKET is a handle into a process-wide table, never a descriptor: a
// handle is never handed out twice, so a late call on a closed socket fails
// with WSAENOTSOCK instead of reaching whatever file took its descriptor.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "FaultPoint.h"
#include "Internal.h"

// Our constants, taken before the system headers turn these names into
// macros of their own.
namespace {
constexpr int kOurAfInet = plat::AF_INET;
constexpr int kOurSockStream = plat::SOCK_STREAM;
constexpr long kOurFionread = plat::FIONREAD;
}  // namespace

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#undef htons

// ---- system side: errno results, no plat types ---------------------------
namespace {

int SysSocket(int* fd) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return errno;
    *fd = s;
    return 0;
}

int SysConnect(int fd, std::uint32_t addrNet, std::uint16_t portNet) {
    ::sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = portNet;
    sa.sin_addr.s_addr = addrNet;
    if (::connect(fd, reinterpret_cast<::sockaddr*>(&sa), sizeof sa) == 0) return 0;
    if (errno != EINTR) return errno;
    // An interrupted connect goes on in the background: wait for its end.
    for (;;) {
        ::pollfd p{fd, POLLOUT, 0};
        int r = ::poll(&p, 1, -1);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return errno;
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) return errno;
        return err;
    }
}

}  // namespace

namespace plat {
namespace {

struct Socket {
    explicit Socket(int f) : fd(f) {}
    // The descriptor goes only when no call holds the socket any more.
    ~Socket() { ::close(fd); }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    const int fd;
    std::atomic<bool> closed{false};
};

struct SocketTable {
    // Every call looks its socket up; only socket and closesocket change
    // the table. Lookups share the lock, so that threads polling their
    // sockets never sleep on one another.
    std::shared_mutex m;
    std::unordered_map<SOCKET, std::shared_ptr<Socket>> map;
    SOCKET next = 0x1000;
};

// Never destroyed: calls may still run on other threads at exit.
SocketTable& Table() {
    static SocketTable* t = new SocketTable;
    return *t;
}

std::atomic<int> g_startups{0};

std::shared_ptr<Socket> Acquire(SOCKET s) {
    SocketTable& t = Table();
    std::shared_lock<std::shared_mutex> lock(t.m);
    auto it = t.map.find(s);
    if (it == t.map.end()) return nullptr;
    return it->second;
}

// The socket for a send or receive of `len` bytes at `buf`, or null with
// the error set.
std::shared_ptr<Socket> AcquireForIo(SOCKET s, const char* buf, int len) {
    std::shared_ptr<Socket> sock = Acquire(s);
    if (!sock) detail::SetError(WSAENOTSOCK);
    else if (len < 0) detail::SetError(WSAEINVAL);
    else if (!buf && len > 0) detail::SetError(WSAEFAULT);
    else return sock;
    return nullptr;
}

// The failure of a call that closesocket cut short, or of the call itself.
int FailSocketCall(const Socket& sock, int err) {
    detail::SetError(sock.closed.load() ? WSAEINTR : detail::WsaFromErrno(err));
    return SOCKET_ERROR;
}

int SocketFlags(int flags) {
    // Windows: MSG_OOB 1, MSG_PEEK 2, MSG_DONTROUTE 4, MSG_WAITALL 8.
    int f = 0;
    if (flags & 0x1) f |= MSG_OOB;
    if (flags & 0x2) f |= MSG_PEEK;
    if (flags & 0x4) f |= MSG_DONTROUTE;
    if (flags & 0x8) f |= MSG_WAITALL;
    return f;
}

struct HostStorage {
    hostent h{};
    std::string name;
    std::vector<std::uint32_t> addrs;
    std::vector<char*> list;
    char* aliases[1] = {nullptr};
};

thread_local HostStorage t_host;

}  // namespace

namespace detail {
int OpenStartups() { return g_startups.load(); }
}  // namespace detail

int WSAStartup(WORD wVersionRequested, WSADATA* lpWSAData) {
#ifdef TARNPLAT_FAULTS
    {
        // WSAStartup reports its error as its result, not as the last error.
        int err = 0;
        if (faults::detail::Check(faults::Call::WSAStartup, &err)) return err;
    }
#endif
    const int major = wVersionRequested & 0xFF;
    const int minor = (wVersionRequested >> 8) & 0xFF;
    if (major < 1 || (major == 1 && minor < 1)) return WSAVERNOTSUPPORTED;
    if (!lpWSAData) return WSAEFAULT;
    WORD version = wVersionRequested;
    if (major == 1) version = 0x0101;
    else if (major > 2 || minor > 2) version = 0x0202;
    std::memset(lpWSAData, 0, sizeof *lpWSAData);
    lpWSAData->wVersion = version;
    lpWSAData->wHighVersion = 0x0202;
    std::strcpy(lpWSAData->szDescription, "POSIX sockets");
    std::strcpy(lpWSAData->szSystemStatus, "Running");
    g_startups.fetch_add(1);
    return 0;
}

int WSACleanup() {
    PLAT_FAULT_POINT(WSACleanup, SOCKET_ERROR);
    int n = g_startups.load();
    while (n > 0 && !g_startups.compare_exchange_weak(n, n - 1)) {
    }
    if (n <= 0) {
        detail::SetError(WSANOTINITIALISED);
        return SOCKET_ERROR;
    }
    return 0;
}

SOCKET socket(int af, int type, int protocol) {
    PLAT_FAULT_POINT(socket, INVALID_SOCKET);
    if (g_startups.load() <= 0) {
        detail::SetError(WSANOTINITIALISED);
        return INVALID_SOCKET;
    }
    if (af != kOurAfInet) {
        detail::SetError(WSAEAFNOSUPPORT);
        return INVALID_SOCKET;
    }
    if (type != kOurSockStream) {
        detail::SetError(WSAESOCKTNOSUPPORT);
        return INVALID_SOCKET;
    }
    if (protocol != 0 && protocol != 6 /* IPPROTO_TCP */) {
        detail::SetError(WSAEPROTONOSUPPORT);
        return INVALID_SOCKET;
    }
    int fd = -1;
    if (int err = SysSocket(&fd)) {
        detail::SetError(detail::WsaFromErrno(err));
        return INVALID_SOCKET;
    }
    auto sock = std::make_shared<Socket>(fd);
    SocketTable& t = Table();
    std::lock_guard<std::shared_mutex> lock(t.m);
    SOCKET h = t.next++;
    t.map.emplace(h, std::move(sock));
    return h;
}

int connect(SOCKET s, const sockaddr* name, int namelen) {
    PLAT_FAULT_POINT(connect, SOCKET_ERROR);
    std::shared_ptr<Socket> sock = Acquire(s);
    if (!sock) {
        detail::SetError(WSAENOTSOCK);
        return SOCKET_ERROR;
    }
    if (!name || namelen < static_cast<int>(sizeof(sockaddr_in))) {
        detail::SetError(WSAEFAULT);
        return SOCKET_ERROR;
    }
    sockaddr_in in;
    std::memcpy(&in, name, sizeof in);
    if (in.sin_family != kOurAfInet) {
        detail::SetError(WSAEAFNOSUPPORT);
        return SOCKET_ERROR;
    }
    if (int err = SysConnect(sock->fd, in.sin_addr.s_addr, in.sin_port))
        return FailSocketCall(*sock, err);
    return 0;
}

int SocketPeerOwner(SOCKET s, unsigned long* pOwner) {
    PLAT_PEER_OWNER_FAULT_POINT(pOwner);
    std::shared_ptr<Socket> sock = Acquire(s);
    if (!sock) return PEER_OWNER_UNKNOWN;
    return TcpPeerOwner(sock->fd, pOwner);
}

bool SocketAwaitPeerAccept(SOCKET s, DWORD waitMs) {
    std::shared_ptr<Socket> sock = Acquire(s);
    return !sock || TcpAwaitPeerAccept(sock->fd, waitMs);
}

int closesocket(SOCKET s) {
    PLAT_FAULT_POINT(closesocket, SOCKET_ERROR);
    std::shared_ptr<Socket> sock;
    {
        SocketTable& t = Table();
        std::lock_guard<std::shared_mutex> lock(t.m);
        auto it = t.map.find(s);
        if (it == t.map.end()) {
            detail::SetError(WSAENOTSOCK);
            return SOCKET_ERROR;
        }
        sock = std::move(it->second);
        t.map.erase(it);
    }
    sock->closed.store(true);
    // close() alone does not wake a send or recv blocked on the descriptor
    // in another thread; shutdown does. The descriptor itself is closed by
    // the last holder, so nobody can end up using a reused number.
    ::shutdown(sock->fd, SHUT_RDWR);
    return 0;
}

int send(SOCKET s, const char* buf, int len, int flags) {
    int shortBytes = -1;
    PLAT_SEND_FAULT_POINT(shortBytes);
    std::shared_ptr<Socket> sock = AcquireForIo(s, buf, len);
    if (!sock) return SOCKET_ERROR;
    if (shortBytes >= 0 && shortBytes < len) {
        len = shortBytes;
        if (len == 0) return 0;
    }
    for (;;) {
        // MSG_NOSIGNAL: a vanished peer is an error, never SIGPIPE.
        ssize_t n = ::send(sock->fd, buf, static_cast<size_t>(len), SocketFlags(flags) | MSG_NOSIGNAL);
        if (n >= 0) return static_cast<int>(n);  // a short write is the caller's to finish
        if (errno == EINTR && !sock->closed.load()) continue;
        return FailSocketCall(*sock, errno);
    }
}

int WSASend(SOCKET s, WSABUF* lpBuffers, DWORD dwBufferCount, DWORD* lpNumberOfBytesSent, DWORD dwFlags,
            void* lpOverlapped, void* lpCompletionRoutine) {
    int shortBytes = -1;
    PLAT_SEND_FAULT_POINT(shortBytes);
    std::shared_ptr<Socket> sock = Acquire(s);
    if (!sock) {
        detail::SetError(WSAENOTSOCK);
        return SOCKET_ERROR;
    }
    if (lpOverlapped || lpCompletionRoutine || !lpNumberOfBytesSent || (!lpBuffers && dwBufferCount > 0)) {
        detail::SetError(lpNumberOfBytesSent ? WSAEINVAL : WSAEFAULT);
        return SOCKET_ERROR;
    }
    // A test rule may let only so many bytes through.
    size_t limit = shortBytes >= 0 ? static_cast<size_t>(shortBytes) : SIZE_MAX;
    size_t total = 0;
    DWORD next = 0;   // the first piece not yet wholly written
    size_t skip = 0;  // bytes of it already written
    constexpr int kChunk = 256;  // pieces per sendmsg, well below IOV_MAX
    iovec iov[kChunk];
    while (next < dwBufferCount && limit > 0) {
        int n = 0;
        size_t want = 0;
        for (DWORD i = next; i < dwBufferCount && n < kChunk && want < limit; ++i) {
            size_t off = i == next ? skip : 0;
            size_t len = std::min<size_t>(lpBuffers[i].len - off, limit - want);
            if (len == 0) continue;
            if (!lpBuffers[i].buf) {
                detail::SetError(WSAEFAULT);
                return SOCKET_ERROR;
            }
            iov[n].iov_base = lpBuffers[i].buf + off;
            iov[n].iov_len = len;
            want += len;
            ++n;
        }
        if (n == 0) break;
        msghdr m{};
        m.msg_iov = iov;
        m.msg_iovlen = static_cast<size_t>(n);
        // MSG_NOSIGNAL: a vanished peer is an error, never SIGPIPE.
        ssize_t w = ::sendmsg(sock->fd, &m, SocketFlags(static_cast<int>(dwFlags)) | MSG_NOSIGNAL);
        if (w < 0) {
            if (errno == EINTR && !sock->closed.load()) continue;
            if (total > 0) break;  // what went out is reported; the caller sees it fall short
            return FailSocketCall(*sock, errno);
        }
        const size_t written = static_cast<size_t>(w);
        total += written;
        limit -= written;
        if (written < want) break;  // a short write is the caller's to finish
        // Past the pieces this call wrote whole.
        size_t left = written + skip;
        while (next < dwBufferCount && left >= lpBuffers[next].len) {
            left -= lpBuffers[next].len;
            ++next;
        }
        skip = left;
    }
    *lpNumberOfBytesSent = static_cast<DWORD>(total);
    return 0;
}

int recv(SOCKET s, char* buf, int len, int flags) {
    PLAT_FAULT_POINT(recv, SOCKET_ERROR);
    std::shared_ptr<Socket> sock = AcquireForIo(s, buf, len);
    if (!sock) return SOCKET_ERROR;
    if (len == 0) return 0;
    for (;;) {
        ssize_t n = ::recv(sock->fd, buf, static_cast<size_t>(len), SocketFlags(flags));
        if (n > 0) return static_cast<int>(n);
        // Woken by closesocket: a failure with WSAEINTR, as Windows reports
        // a blocking call cancelled by closing its socket.
        if (sock->closed.load()) return FailSocketCall(*sock, EINTR);
        if (n == 0) return 0;
        if (errno == EINTR) continue;
        return FailSocketCall(*sock, errno);
    }
}

int ioctlsocket(SOCKET s, long cmd, unsigned long* argp) {
    PLAT_FAULT_POINT(ioctlsocket, SOCKET_ERROR);
    std::shared_ptr<Socket> sock = Acquire(s);
    if (!sock) {
        detail::SetError(WSAENOTSOCK);
        return SOCKET_ERROR;
    }
    // FIONBIO and the rest are refused: the calls of this layer rely on
    // blocking descriptors.
    if (cmd != kOurFionread) {
        detail::SetError(WSAEINVAL);
        return SOCKET_ERROR;
    }
    if (!argp) {
        detail::SetError(WSAEFAULT);
        return SOCKET_ERROR;
    }
    int n = 0;
    if (::ioctl(sock->fd, FIONREAD, &n) < 0) return FailSocketCall(*sock, errno);
    *argp = n > 0 ? static_cast<unsigned long>(n) : 0;
    return 0;
}

int gethostname(char* name, int namelen) {
    PLAT_FAULT_POINT(gethostname, SOCKET_ERROR);
    char own[256 + 1];
    if (::gethostname(own, sizeof own - 1) != 0) {
        detail::SetError(detail::WsaFromErrno(errno));
        return SOCKET_ERROR;
    }
    own[sizeof own - 1] = '\0';
    size_t n = std::strlen(own);
    if (!name || namelen <= 0 || n + 1 > static_cast<size_t>(namelen)) {
        detail::SetError(WSAEFAULT);
        return SOCKET_ERROR;
    }
    std::memcpy(name, own, n + 1);
    return 0;
}

hostent* gethostbyname(const char* name) {
    PLAT_FAULT_POINT(gethostbyname, nullptr);
    if (!name) {
        detail::SetError(WSAEFAULT);
        return nullptr;
    }
    ::addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = ::SOCK_STREAM;  // one entry per address, not per socket type
    hints.ai_flags = AI_CANONNAME;
    ::addrinfo* res = nullptr;
    int rc = ::getaddrinfo(name, nullptr, &hints, &res);
    if (rc != 0) {
        switch (rc) {
        case EAI_AGAIN: detail::SetError(WSATRY_AGAIN); break;
        case EAI_NODATA: detail::SetError(WSANO_DATA); break;
        case EAI_FAIL: detail::SetError(WSANO_RECOVERY); break;
        case EAI_MEMORY: detail::SetError(WSAENOBUFS); break;
        default: detail::SetError(WSAHOST_NOT_FOUND); break;
        }
        return nullptr;
    }
    HostStorage& st = t_host;
    st.name = (res->ai_canonname && *res->ai_canonname) ? res->ai_canonname : name;
    st.addrs.clear();
    for (::addrinfo* ai = res; ai; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET || !ai->ai_addr) continue;
        std::uint32_t a = reinterpret_cast<const ::sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr;
        if (std::find(st.addrs.begin(), st.addrs.end(), a) == st.addrs.end()) st.addrs.push_back(a);
    }
    ::freeaddrinfo(res);
    if (st.addrs.empty()) {
        detail::SetError(WSANO_DATA);
        return nullptr;
    }
#ifdef TARNPLAT_FAULTS
    if (std::uint32_t sub = faults::detail::SubstituteAddress())
        std::fill(st.addrs.begin(), st.addrs.end(), sub);
#endif
    st.list.clear();
    for (std::uint32_t& a : st.addrs) st.list.push_back(reinterpret_cast<char*>(&a));
    st.list.push_back(nullptr);
    st.h.h_name = &st.name[0];
    st.h.h_aliases = st.aliases;
    st.h.h_addrtype = static_cast<short>(kOurAfInet);
    st.h.h_length = 4;
    st.h.h_addr_list = st.list.data();
    return &st.h;
}

unsigned short htons(unsigned short hostshort) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return hostshort;
#else
    return static_cast<unsigned short>((hostshort << 8) | (hostshort >> 8));
#endif
}

}  // namespace plat
