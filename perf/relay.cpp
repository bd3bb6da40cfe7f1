// tarn_relay: the least a server could do for the benchmark's shapes, as
// the limit row beside the LServer. One thread, one epoll; each read of a
// client's socket is cut into frames, a notification's frames are passed on
// as they came (the code "106"/"107" of a message's first frame rewritten
// to "100", which has the same length), and every other receiver of the
// sender's repository gets them in one send per read. It knows only what
// the benchmark's clients send: a repository (202), a state (200) and
// notifications to all (106, 107); everything else is read and dropped.
// It keeps no bound on what it queues for a slow receiver and passes the
// frames of two senders' long messages to one receiver interleaved: a
// limit to measure against, not a server.
//
//   tarn_relay [--address A] [--port P] [--idle-exit S]
//   -> "listening on PORT" on stdout once it accepts connections
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "tarnmsg61/Frame.h"

namespace {

using tarnframe::kHeaderSize;
using tarnframe::kMarker;
using tarnframe::kMarkerSize;

constexpr size_t kReadSize = 256 * 1024;

struct Conn {
    int fd = -1;
    std::string repos;
    bool receives = false;  // state BNET or BLOCAL
    // Input: the bytes of a frame whose rest has not come yet, then a read.
    std::vector<char> in;
    size_t have = 0;
    // Where the message being read goes on: its first frame decided.
    bool continued = false, forwarding = false;
    // Output the socket did not take yet, from `sent` on.
    std::vector<char> out;
    size_t sent = 0;
    bool wantOut = false;
};

volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

// The field of a one-field message "TM1 C 1 N:text;", or empty.
std::string OnlyField(const char* b, size_t n) {
    if (n < 13) return {};
    const char* colon = static_cast<const char*>(std::memchr(b + 10, ':', n - 10));
    if (!colon || b[n - 1] != ';') return {};
    return std::string(colon + 1, b + n - 1);
}

class Relay {
public:
    Relay(int listenFd, int ep) : m_listen(listenFd), m_ep(ep) {}

    void Accept() {
        for (;;) {
            const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) return;
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            auto c = std::make_unique<Conn>();
            c->fd = fd;
            c->in.resize(kReadSize + tarnframe::kMaxFrameSize);
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.fd = fd;
            ::epoll_ctl(m_ep, EPOLL_CTL_ADD, fd, &ev);
            m_conns[fd] = std::move(c);
        }
    }

    bool Empty() const { return m_conns.empty(); }

    void Ready(int fd, uint32_t events) {
        auto it = m_conns.find(fd);
        if (it == m_conns.end()) return;
        Conn& c = *it->second;
        if ((events & EPOLLOUT) && !Flush(c)) return Close(c);
        if (events & (EPOLLIN | EPOLLHUP | EPOLLERR))
            if (!Read(c)) Close(c);
    }

private:
    bool Read(Conn& c) {
        const ssize_t n = ::recv(c.fd, c.in.data() + c.have, kReadSize, 0);
        if (n == 0) return false;
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        c.have += static_cast<size_t>(n);
        // Cut whole frames; the passed-on ones are runs of the read buffer.
        m_pieces.clear();
        size_t at = 0;
        while (c.have - at >= kHeaderSize) {
            const unsigned char* h = reinterpret_cast<const unsigned char*>(c.in.data() + at);
            const size_t len = (size_t{h[0]} << 8) | h[1];
            if (c.have - at < kHeaderSize + len) break;
            char* body = c.in.data() + at + kHeaderSize;
            if (!c.continued) c.forwarding = Starts(c, body, len);
            c.continued = len >= kMarkerSize && std::memcmp(body + len - kMarkerSize, kMarker, kMarkerSize) == 0;
            if (c.forwarding) {
                if (!m_pieces.empty() && static_cast<char*>(m_pieces.back().iov_base) + m_pieces.back().iov_len ==
                                             c.in.data() + at)
                    m_pieces.back().iov_len += kHeaderSize + len;
                else m_pieces.push_back({c.in.data() + at, kHeaderSize + len});
            }
            at += kHeaderSize + len;
        }
        if (!m_pieces.empty()) Pass(c);
        std::memmove(c.in.data(), c.in.data() + at, c.have - at);
        c.have -= at;
        return true;
    }

    // The first frame of a message: what it is, whether it goes on.
    bool Starts(Conn& c, char* body, size_t len) {
        if (len < 8 || std::memcmp(body, "TM1 ", 4) != 0) return false;
        const std::string code(body + 4, 4);
        if (code == "106 " || code == "107 ") {
            std::memcpy(body + 4, "100", 3);
            return true;
        }
        if (code == "202 ") Move(c, OnlyField(body, len), c.receives);
        else if (code == "200 ") {
            const std::string state = OnlyField(body, len);
            Move(c, c.repos, state == "BNET" || state == "BLOCAL");
        }
        return false;
    }

    void Move(Conn& c, const std::string& repos, bool receives) {
        if (c.receives) {
            auto& v = m_receivers[c.repos];
            for (size_t i = 0; i < v.size(); ++i)
                if (v[i] == &c) {
                    v.erase(v.begin() + static_cast<long>(i));
                    break;
                }
        }
        c.repos = repos;
        c.receives = receives;
        if (receives) m_receivers[repos].push_back(&c);
    }

    // One send per receiver; what it does not take waits for its socket.
    void Pass(Conn& from) {
        auto it = m_receivers.find(from.repos);
        if (it == m_receivers.end()) return;
        size_t total = 0;
        for (const iovec& v : m_pieces) total += v.iov_len;
        std::vector<Conn*> gone;
        for (Conn* to : it->second) {
            if (to == &from) continue;
            size_t done = 0;
            if (to->sent == to->out.size()) {
                to->out.clear();
                to->sent = 0;
                msghdr m{};
                m.msg_iov = m_pieces.data();
                m.msg_iovlen = m_pieces.size();
                const ssize_t n = ::sendmsg(to->fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                    gone.push_back(to);
                    continue;
                }
                done = n > 0 ? static_cast<size_t>(n) : 0;
            }
            if (done == total) continue;
            for (const iovec& v : m_pieces) {
                if (done >= v.iov_len) {
                    done -= v.iov_len;
                    continue;
                }
                const char* p = static_cast<const char*>(v.iov_base);
                to->out.insert(to->out.end(), p + done, p + v.iov_len);
                done = 0;
            }
            Want(*to, true);
        }
        for (Conn* c : gone) Close(*c);
    }

    bool Flush(Conn& c) {
        while (c.sent < c.out.size()) {
            const ssize_t n = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
            c.sent += static_cast<size_t>(n);
        }
        c.out.clear();
        c.sent = 0;
        Want(c, false);
        return true;
    }

    void Want(Conn& c, bool out) {
        if (c.wantOut == out) return;
        c.wantOut = out;
        epoll_event ev{};
        ev.events = EPOLLIN | (out ? EPOLLOUT : 0u);
        ev.data.fd = c.fd;
        ::epoll_ctl(m_ep, EPOLL_CTL_MOD, c.fd, &ev);
    }

    void Close(Conn& c) {
        Move(c, c.repos, false);
        ::epoll_ctl(m_ep, EPOLL_CTL_DEL, c.fd, nullptr);
        ::close(c.fd);
        m_conns.erase(c.fd);
    }

    int m_listen, m_ep;
    std::map<int, std::unique_ptr<Conn>> m_conns;
    std::map<std::string, std::vector<Conn*>> m_receivers;
    std::vector<iovec> m_pieces;
};

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"tarn_relay: a minimal one-thread relay of notifications, the limit row of tarn_bench"};
    std::string address = "127.0.0.1";
    int port = 0;
    double idleExit = 30;
    app.add_option("--address", address, "loopback address to listen on (default 127.0.0.1)");
    app.add_option("--port", port, "port (default 0: the system's choice)")->check(CLI::Range(0, 65535));
    app.add_option("--idle-exit", idleExit, "exit after SECONDS without a client (default 30)")
        ->check(CLI::Range(1.0, 3600.0));
    CLI11_PARSE(app, argc, argv);

    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    std::signal(SIGTERM, OnSignal);
    std::signal(SIGINT, OnSignal);
    std::signal(SIGPIPE, SIG_IGN);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1 || (ntohl(a.sin_addr.s_addr) >> 24) != 127) {
        std::fprintf(stderr, "tarn_relay: %s is not a loopback IPv4 address\n", address.c_str());
        return 2;
    }
    const int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    socklen_t len = sizeof a;
    if (::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd, 1024) != 0 ||
        ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        std::fprintf(stderr, "tarn_relay: cannot listen on %s:%d: %s\n", address.c_str(), port, std::strerror(errno));
        return 1;
    }
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = lfd;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev);
    std::printf("listening on %d\n", ntohs(a.sin_port));
    std::fflush(stdout);

    Relay relay(lfd, ep);
    epoll_event events[256];
    int idleMs = 0;
    while (!g_stop) {
        const int n = ::epoll_wait(ep, events, 256, 100);
        if (n <= 0) {
            idleMs = relay.Empty() ? idleMs + 100 : 0;
            if (idleMs >= idleExit * 1000) break;
            continue;
        }
        idleMs = 0;
        for (int i = 0; i < n; ++i) {
            if (events[i].data.fd == lfd) relay.Accept();
            else relay.Ready(events[i].data.fd, events[i].events);
        }
    }
    return 0;
}
