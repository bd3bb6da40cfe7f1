// Who owns the other end of a TCP connection on this machine, asked of the
// kernel's socket table (sock_diag): an exact lookup by the connection's
// four-tuple seen from the peer's side, which gives that socket's uid.
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "FaultPoint.h"
#include "Internal.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

struct Endpoint {
    int family = 0;      // AF_INET or AF_INET6
    unsigned char addr[16] = {};
    std::uint16_t port = 0;  // network order
};

bool FromSockaddr(const ::sockaddr_storage& ss, Endpoint* e) {
    if (ss.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const ::sockaddr_in&>(ss);
        e->family = AF_INET;
        std::memcpy(e->addr, &in.sin_addr, 4);
        e->port = in.sin_port;
        return true;
    }
    if (ss.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const ::sockaddr_in6&>(ss);
        e->family = AF_INET6;
        std::memcpy(e->addr, &in6.sin6_addr, 16);
        e->port = in6.sin6_port;
        return true;
    }
    return false;
}

bool IsV4Mapped(const Endpoint& e) {
    static const unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    return e.family == AF_INET6 && std::memcmp(e.addr, prefix, 12) == 0;
}

Endpoint AsV4(const Endpoint& e) {
    if (!IsV4Mapped(e)) return e;
    Endpoint v4;
    v4.family = AF_INET;
    std::memcpy(v4.addr, e.addr + 12, 4);
    v4.port = e.port;
    return v4;
}

Endpoint AsV6(const Endpoint& e) {
    if (e.family == AF_INET6) return e;
    Endpoint v6;
    v6.family = AF_INET6;
    v6.addr[10] = v6.addr[11] = 0xFF;
    std::memcpy(v6.addr + 12, e.addr, 4);
    v6.port = e.port;
    return v6;
}

// TCP states as the kernel numbers them.
constexpr int kEstablished = 1;
constexpr int kSynRecv = 3;
constexpr int kListen = 10;
constexpr int kNewSynRecv = 12;

enum class Lookup { Found, NotFound, Failed, Unavailable };

// A sock_diag socket with a TCP request of `family` sent on it: one socket
// (src's end, peer dst) or, with `dump`, every socket in `states`. -1 when
// it cannot be made (*unavailable: the system has no such lookup) or sent.
int SendDiagRequest(int family, bool dump, unsigned states, const Endpoint& src, const Endpoint& dst,
                    bool* unavailable, bool withInfo = false) {
    *unavailable = false;
    int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) {
        *unavailable = errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT;
        return -1;
    }
    struct {
        ::nlmsghdr nlh;
        ::inet_diag_req_v2 req;
    } msg;
    std::memset(&msg, 0, sizeof msg);
    msg.nlh.nlmsg_len = sizeof msg;
    msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    msg.nlh.nlmsg_flags = NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0);
    msg.nlh.nlmsg_seq = 1;
    msg.req.sdiag_family = static_cast<std::uint8_t>(family);
    msg.req.sdiag_protocol = IPPROTO_TCP;
    msg.req.idiag_states = states;
    if (withInfo) msg.req.idiag_ext = 1U << (INET_DIAG_INFO - 1);
    msg.req.id.idiag_sport = src.port;
    msg.req.id.idiag_dport = dst.port;
    std::memcpy(msg.req.id.idiag_src, src.addr, family == AF_INET ? 4 : 16);
    std::memcpy(msg.req.id.idiag_dst, dst.addr, family == AF_INET ? 4 : 16);
    // Naming the loopback device matches every socket bound to no device,
    // as naming none does, and also one bound to the loopback device (an
    // LServer's from a socket unit with BindToDevice=lo), which a lookup
    // naming no device never finds.
    static const unsigned loopback = ::if_nametoindex("lo");
    msg.req.id.idiag_if = loopback;
    msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    ::sockaddr_nl kernel;
    std::memset(&kernel, 0, sizeof kernel);
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &msg, sizeof msg, 0, reinterpret_cast<::sockaddr*>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(sizeof msg)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// What the program holding a socket has read of it: -1 when the kernel
// does not say.
struct Reading {
    std::uint32_t unread = 0;
    long long taken = -1;
};

// The uid of the TCP socket whose own end is `src` and whose peer is `dst`.
Lookup QueryUid(int family, const Endpoint& src, const Endpoint& dst, std::uint32_t* uid,
                int* state, std::uint32_t* inode, Reading* reading = nullptr) {
    PLAT_FAULT_POINT(PeerOwnerLookup, Lookup::Unavailable);
    bool unavailable = false;
    const int fd = SendDiagRequest(family, false, ~0U, src, dst, &unavailable, reading != nullptr);
    if (fd < 0) return unavailable ? Lookup::Unavailable : Lookup::Failed;
    Lookup result = Lookup::Failed;
    {
        // The answer is one message: the socket, or an error.
        alignas(::nlmsghdr) char buf[8192];
        ssize_t n;
        do n = ::recv(fd, buf, sizeof buf, 0);
        while (n < 0 && errno == EINTR);
        if (n >= static_cast<ssize_t>(sizeof(::nlmsghdr))) {
            auto* h = reinterpret_cast<::nlmsghdr*>(buf);
            if (NLMSG_OK(h, static_cast<unsigned>(n))) {
                if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
                    h->nlmsg_len >= NLMSG_LENGTH(sizeof(::inet_diag_msg))) {
                    auto* d = static_cast<::inet_diag_msg*>(NLMSG_DATA(h));
                    *uid = d->idiag_uid;
                    *state = d->idiag_state;
                    *inode = d->idiag_inode;
                    if (reading) {
                        reading->unread = d->idiag_rqueue;
                        reading->taken = -1;
                        int left = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof(::inet_diag_msg)));
                        for (auto* a = reinterpret_cast<::rtattr*>(d + 1); RTA_OK(a, left); a = RTA_NEXT(a, left)) {
                            if (a->rta_type != INET_DIAG_INFO) continue;
                            ::tcp_info info;
                            std::memset(&info, 0, sizeof info);
                            const size_t have = RTA_PAYLOAD(a);
                            std::memcpy(&info, RTA_DATA(a), have < sizeof info ? have : sizeof info);
                            // Older kernels give a shorter record without the count.
                            if (have >= offsetof(::tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received)
                                reading->taken = static_cast<long long>(info.tcpi_bytes_received) - d->idiag_rqueue;
                        }
                    }
                    result = Lookup::Found;
                } else if (h->nlmsg_type == NLMSG_ERROR &&
                           h->nlmsg_len >= NLMSG_LENGTH(sizeof(::nlmsgerr))) {
                    auto* e = static_cast<::nlmsgerr*>(NLMSG_DATA(h));
                    result = e->error == -ENOENT ? Lookup::NotFound : Lookup::Failed;
                }
            }
        }
    }
    ::close(fd);
    return result;
}

// The socket whose own end is `src` and whose peer is `dst`, of either
// family when both are IPv4 (one of them may be a dual-stack IPv6 socket).
Lookup QueryEnd(const Endpoint& src, const Endpoint& dst, std::uint32_t* uid, int* state, std::uint32_t* inode,
                Reading* reading = nullptr) {
    const bool v4 = AsV4(src).family == AF_INET && AsV4(dst).family == AF_INET;
    if (!v4) return QueryUid(AF_INET6, src, dst, uid, state, inode, reading);
    Lookup r = QueryUid(AF_INET, AsV4(src), AsV4(dst), uid, state, inode, reading);
    if (r == Lookup::NotFound) r = QueryUid(AF_INET6, AsV6(AsV4(src)), AsV6(AsV4(dst)), uid, state, inode, reading);
    return r;
}

bool Ends(int fd, Endpoint* me, Endpoint* peer) {
    ::sockaddr_storage local, remote;
    socklen_t llen = sizeof local, rlen = sizeof remote;
    return ::getsockname(fd, reinterpret_cast<::sockaddr*>(&local), &llen) == 0 &&
           ::getpeername(fd, reinterpret_cast<::sockaddr*>(&remote), &rlen) == 0 && FromSockaddr(local, me) &&
           FromSockaddr(remote, peer);
}

constexpr int kClose = 7;

// Every TCP socket of a family in the listening or bound-only state whose
// own port is `port` (network order) and whose address is `addr` or any:
// the first one's uid.
Lookup DumpHolder(int family, const unsigned char* addr, std::uint16_t port, std::uint32_t* uid) {
    bool unavailable = false;
    const Endpoint none;
    const int fd = SendDiagRequest(family, true, (1U << kListen) | (1U << kClose), none, none, &unavailable);
    if (fd < 0) return unavailable ? Lookup::Unavailable : Lookup::Failed;
    Lookup result = Lookup::Failed;
    const size_t len = family == AF_INET ? 4 : 16;
    static const unsigned char kAny[16] = {};
    {
        alignas(::nlmsghdr) char buf[16384];
        result = Lookup::NotFound;
        for (bool done = false; !done;) {
            ssize_t n;
            do n = ::recv(fd, buf, sizeof buf, 0);
            while (n < 0 && errno == EINTR);
            if (n <= 0) {
                result = Lookup::Failed;
                break;
            }
            for (auto* h = reinterpret_cast<::nlmsghdr*>(buf); NLMSG_OK(h, static_cast<unsigned>(n));
                 h = NLMSG_NEXT(h, n)) {
                if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
                    done = true;
                    break;
                }
                if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(::inet_diag_msg)))
                    continue;
                auto* d = static_cast<::inet_diag_msg*>(NLMSG_DATA(h));
                if (d->id.idiag_sport != port || result == Lookup::Found) continue;
                const auto* src = reinterpret_cast<const unsigned char*>(d->id.idiag_src);
                if (std::memcmp(src, addr, len) == 0 || std::memcmp(src, kAny, len) == 0) {
                    *uid = d->idiag_uid;
                    result = Lookup::Found;
                }
            }
        }
    }
    ::close(fd);
    return result;
}

}  // namespace

namespace plat {

int TcpPortHolder(const char* numericAddress, unsigned short port, unsigned long* pOwner) {
    unsigned char a4[4], a6[16];
    const bool v4 = ::inet_pton(AF_INET, numericAddress, a4) == 1;
    if (!v4 && ::inet_pton(AF_INET6, numericAddress, a6) != 1) return PEER_OWNER_UNKNOWN;
    if (v4) {  // an IPv4 port may be held by a dual-stack socket too
        std::memset(a6, 0, 10);
        a6[10] = a6[11] = 0xFF;
        std::memcpy(a6 + 12, a4, 4);
    }
    std::uint32_t uid = 0;
    Lookup r = v4 ? DumpHolder(AF_INET, a4, htons(port), &uid) : Lookup::NotFound;
    if (r == Lookup::NotFound) r = DumpHolder(AF_INET6, a6, htons(port), &uid);
    if (r == Lookup::Unavailable) return PEER_CHECK_UNAVAILABLE;
    if (r != Lookup::Found) return PEER_OWNER_UNKNOWN;
    if (pOwner) *pOwner = uid;
    return uid == static_cast<std::uint32_t>(::geteuid()) ? PEER_OWN_USER : PEER_OTHER_USER;
}

bool TcpAwaitPeerAccept(std::intptr_t nativeSocket, DWORD waitMs) {
    Endpoint me, peer;
    if (!Ends(static_cast<int>(nativeSocket), &me, &peer)) return true;
    // The service judges a connection by its owner before it reads it, and
    // only a live socket names one: closing before it has read anything
    // would leave it an orphan to judge, and what was sent refused. So the
    // wait lasts until it has read something (its check is done), has read
    // everything, or the connection ended. Polled every millisecond at
    // first, then every 10: a loaded machine's service may take seconds.
    for (DWORD waited = 0, polls = 0;; ++polls) {
        std::uint32_t uid = 0, inode = 0;
        int state = 0;
        Reading reading;
        if (QueryEnd(peer, me, &uid, &state, &inode, &reading) != Lookup::Found || state != kEstablished ||
            reading.unread == 0 || reading.taken > 0)
            return true;
        if (inode != 0 && reading.taken < 0) {
            // Accepted, and the kernel cannot say what was read: give its
            // check a moment.
            if (polls) ::usleep(2000);
            return true;
        }
        if (waited >= waitMs) return false;
        const DWORD step = polls < 100 ? 1 : 10;
        ::usleep(step * 1000);
        waited += step;
    }
}

int TcpPeerOwner(std::intptr_t nativeSocket, unsigned long* pOwner) {
    Endpoint me, peer;
    if (!Ends(static_cast<int>(nativeSocket), &me, &peer)) return PEER_OWNER_UNKNOWN;

    // The peer's socket may be of either family when both ends are IPv4
    // (one of them may be a dual-stack IPv6 socket).
    auto query = [&](const Endpoint& src, const Endpoint& dst, std::uint32_t* uid, int* state,
                     std::uint32_t* inode) { return QueryEnd(src, dst, uid, state, inode); };
    std::uint32_t uid = 0, inode = 0;
    int state = 0;
    Lookup r = Lookup::Failed;
    // Just after connect the peer's end may still be a half-open request,
    // which the kernel reports without an owner: wait for it, briefly.
    for (int tries = 0; tries < 200; ++tries) {
        r = query(peer, me, &uid, &state, &inode);
        if (r != Lookup::Found || (state != kSynRecv && state != kNewSynRecv)) break;
        ::usleep(1000);
    }
    if (r == Lookup::Unavailable) return PEER_CHECK_UNAVAILABLE;
    if (r == Lookup::Found && state == kEstablished && inode == 0) {
        // Established but not yet accepted (our client, a busy LServer): it
        // has no file yet, and belongs to whoever holds its listener.
        Endpoint any;
        any.family = peer.family;
        r = query(peer, any, &uid, &state, &inode);
        if (r == Lookup::Unavailable) return PEER_CHECK_UNAVAILABLE;
        if (r != Lookup::Found || state != kListen) return PEER_OWNER_UNKNOWN;
    }
    // Only a live socket names its owner: one whose program has closed it
    // (an orphan on its way out, time-wait) has no file, and the kernel
    // reports uid 0 for it, which a root LServer would take for its own. A
    // closing socket that its program still holds (shut down for sending)
    // has its file, and its owner.
    if (r != Lookup::Found || inode == 0 || state == kSynRecv || state == kNewSynRecv) return PEER_OWNER_UNKNOWN;
    if (pOwner) *pOwner = uid;
    return uid == static_cast<std::uint32_t>(::geteuid()) ? PEER_OWN_USER : PEER_OTHER_USER;
}

}  // namespace plat
