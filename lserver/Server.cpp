#include "Server.h"

#include <ifaddrs.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>

#include "Log.h"
#include "MqttBridge.h"
#include "SessionInput.h"

namespace lsrv {

using asio::ip::tcp;

namespace {

constexpr size_t kReadBuffer = 256 * 1024;
// Reads per readiness turn: a client that keeps its socket full gives the
// others a turn after this many.
constexpr int kReadsPerTurn = 4;
constexpr size_t kMaxGather = 1024;  // buffers per gathered write (IOV_MAX)

std::string Describe(const tcp::endpoint& ep) {
    std::string a = ep.address().to_string();
    if (ep.address().is_v6()) a = "[" + a + "]";
    return a + ":" + std::to_string(ep.port());
}

bool IsLoopback(const asio::ip::address& a) {
    if (a.is_loopback()) return true;
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).is_loopback();
    return false;
}

}  // namespace

// One client's connection: reads until EOF and feeds the bytes to its
// SessionInput; writes its queue with gathered writes. It owns no read
// buffer: it waits for readability and then reads into the server's one.
class Connection : public IPeer, public std::enable_shared_from_this<Connection> {
public:
    Connection(Server& server, tcp::socket socket)
        : m_server(server), m_log(server.GetLog()), m_limits(server.GetLimits()), m_socket(std::move(socket)) {}

    void Start(const std::string& peer) {
        m_session = m_server.GetRouter().Open(this);
        m_id = static_cast<unsigned long long>(m_session->id);
        m_input = std::make_unique<SessionInput>(m_server.GetRouter(), m_session, m_log, m_limits.messageBytes);
        m_log.Line("conn %llu connected from %s", m_id, peer.c_str());
        asio::error_code ec;
        m_socket.set_option(tcp::no_delay(true), ec);
        m_socket.non_blocking(true, ec);
        if (ec) {
            Shutdown(nullptr, ec.message().c_str());
            return;
        }
        WaitReadable();
    }

    void Deliver(const Bytes& bytes) override {
        if (m_closing) return;
        if (m_queuedBytes >= m_limits.queueBytes || m_queuedCount >= m_limits.queueMessages) {
            m_log.Line("conn %llu disconnected: too slow, %zu messages (%zu bytes) queued", m_id, m_queuedCount,
                       m_queuedBytes);
            // Not from here: the router is iterating over its sessions.
            m_closing = true;
            m_input->Stop();  // the rest of what is being read is not acted on
            asio::post(m_socket.get_executor(), [self = shared_from_this()] { self->Shutdown(nullptr); });
            return;
        }
        m_queue.push_back(bytes);
        m_queuedBytes += bytes->size();
        ++m_queuedCount;
        if (!m_waitingForRoom && !m_flushPosted) {
            m_flushPosted = true;  // one gathered write per loop turn
            asio::post(m_socket.get_executor(), [self = shared_from_this()] {
                self->m_flushPosted = false;
                self->Flush();
            });
        }
    }

private:
    // Asio's reactor is edge-triggered and a wait is not tried at once: wait
    // only after a read found the socket empty, else the wait may never end.
    void WaitReadable() {
        m_socket.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const asio::error_code& ec) {
            self->OnReadable(ec);
        });
    }

    void OnReadable(const asio::error_code& ec) {
        if (m_closing) return;
        if (ec) {
            Shutdown(nullptr, ec.message().c_str());
            return;
        }
        char* const buffer = m_server.ReadBuffer();
        for (int i = 0; i < kReadsPerTurn; ++i) {
            asio::error_code rec;
            const size_t n = m_socket.read_some(asio::buffer(buffer, kReadBuffer), rec);
            if (n) {
                try {
                    if (!m_input->Feed(buffer, n)) {
                        Shutdown("a message longer than the limit");
                        return;
                    }
                } catch (const std::bad_alloc&) {
                    Shutdown("out of memory");
                    return;
                }
                if (m_closing) return;
            }
            if (rec == asio::error::would_block || rec == asio::error::try_again) {
                WaitReadable();
                return;
            }
            if (rec == asio::error::interrupted) continue;
            if (rec) {
                if (rec == asio::error::eof) Shutdown(nullptr, "closed by client");
                else Shutdown(nullptr, rec.message().c_str());
                return;
            }
        }
        // Not drained yet: read on after the others had their turn.
        asio::post(m_socket.get_executor(), [self = shared_from_this()] { self->OnReadable(asio::error_code()); });
    }

    // Writes as much of the queue as the kernel takes now, many messages
    // per system call; waits for room when it takes no more.
    void Flush() {
        if (m_closing || m_waitingForRoom || m_writeFailed) return;
        const int fd = m_socket.native_handle();
        iovec iov[kMaxGather];
        while (!m_queue.empty()) {
            size_t n = 0, skip = m_frontOffset;
            for (auto it = m_queue.begin(); it != m_queue.end() && n < kMaxGather; ++it, ++n) {
                iov[n].iov_base = const_cast<char*>((*it)->data()) + skip;
                iov[n].iov_len = (*it)->size() - skip;
                skip = 0;
            }
            msghdr mh{};
            mh.msg_iov = iov;
            mh.msg_iovlen = n;
            ssize_t w = ::sendmsg(fd, &mh, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (w < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    m_waitingForRoom = true;
                    m_socket.async_wait(tcp::socket::wait_write, [self = shared_from_this()](const asio::error_code& ec) {
                        self->m_waitingForRoom = false;
                        if (!ec) self->Flush();
                    });
                    return;
                }
                // Reading goes on: what the client sent before it went away still counts.
                m_log.Line("conn %llu cannot be written to: %s", m_id, std::strerror(errno));
                m_writeFailed = true;
                m_queue.clear();
                m_queuedBytes = m_queuedCount = 0;
                return;
            }
            size_t done = static_cast<size_t>(w);
            while (done) {
                const size_t size = m_queue.front()->size();
                const size_t left = size - m_frontOffset;
                if (done < left) {
                    m_frontOffset += done;
                    break;
                }
                done -= left;
                m_frontOffset = 0;
                m_queuedBytes -= size;
                --m_queuedCount;
                m_queue.pop_front();
            }
        }
    }

    void Shutdown(const char* why) {
        Shutdown(why, nullptr);
    }

    // why: a fault of the client's (logged as such); how: the end of an
    // ordinary link; both null: the reason was logged already.
    void Shutdown(const char* why, const char* how) {
        if (m_closed) return;
        m_closed = m_closing = true;
        if (why) m_log.Line("conn %llu disconnected: %s", m_id, why);
        else if (how) m_log.Line("conn %llu disconnected: %s", m_id, how);
        asio::error_code ignored;
        m_socket.shutdown(tcp::socket::shutdown_both, ignored);
        m_socket.close(ignored);
        m_queue.clear();
        m_server.GetRouter().Close(m_session);
        m_session = nullptr;
        m_server.Closed(this);
    }

    Server& m_server;
    Log& m_log;
    const Limits& m_limits;
    tcp::socket m_socket;
    Session* m_session = nullptr;
    unsigned long long m_id = 0;

    std::unique_ptr<SessionInput> m_input;

    std::deque<Bytes> m_queue;
    size_t m_frontOffset = 0;  // bytes of the front message already written
    size_t m_queuedBytes = 0;
    size_t m_queuedCount = 0;
    bool m_waitingForRoom = false;
    bool m_flushPosted = false;
    bool m_writeFailed = false;
    bool m_closing = false;  // no more reading, writing or queueing
    bool m_closed = false;
};

Server::Server(asio::io_context& io, Log& log, const ServerOptions& options)
    : m_io(io), m_log(log), m_options(options), m_acceptor(io), m_idle(io), m_router(log),
      m_bridge(std::make_unique<MqttBridge>(io, log, options.net)),
      m_readBuffer(new char[kReadBuffer]) {
    m_bridge->SetRouter(&m_router);
    m_router.SetLink(m_bridge.get());
}

Server::~Server() {
    m_router.SetLink(nullptr);
    m_bridge.reset();
}

Server::StartResult Server::Start(std::string* error) {
    tcp::endpoint ep(m_options.address, m_options.port);
    asio::error_code ec;
    m_acceptor.open(ep.protocol(), ec);
    if (!ec) m_acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) m_acceptor.bind(ep, ec);
    if (ec == asio::error::address_in_use) return kPortTaken;
    if (!ec) m_acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec == asio::error::address_in_use) return kPortTaken;
    if (ec) {
        if (error) *error = ec.message();
        return kFailed;
    }
    Accept();
    ArmIdle();
    return kStarted;
}

void Server::Accept() {
    m_acceptor.async_accept([this](const asio::error_code& ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted) return;
        if (!ec) {
            asio::error_code pec;
            tcp::endpoint peer = socket.remote_endpoint(pec);
            if (pec) {
                // Gone before we looked: nothing to serve.
            } else if (!IsOwnAddress(peer.address())) {
                m_log.Line("refused a connection from %s: not an address of this machine", Describe(peer).c_str());
                socket.close(pec);
            } else {
                ++m_connections;
                m_idle.cancel();
                std::make_shared<Connection>(*this, std::move(socket))->Start(Describe(peer));
            }
        } else {
            m_log.Line("accept failed: %s", ec.message().c_str());
            if (ec == asio::error::no_descriptors) {
                // Out of descriptors: pause instead of spinning.
                auto t = std::make_shared<asio::steady_timer>(m_io, std::chrono::milliseconds(100));
                t->async_wait([this, t](const asio::error_code&) { Accept(); });
                return;
            }
        }
        Accept();
    });
}

void Server::Closed(Connection*) {
    if (m_connections) --m_connections;
    if (m_connections == 0) ArmIdle();
}

void Server::ArmIdle() {
    if (m_options.idleExitSeconds < 0) return;
    m_idle.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(m_options.idleExitSeconds)));
    m_idle.async_wait([this](const asio::error_code& ec) {
        if (ec || m_connections) return;
        m_log.Line("no clients for %g s: exiting", m_options.idleExitSeconds);
        m_io.stop();
    });
}

bool Server::IsOwnAddress(const asio::ip::address& a) {
    if (IsLoopback(a)) return true;
    asio::ip::address addr = a;
    if (a.is_v6() && a.to_v6().is_v4_mapped()) addr = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    if (addr == m_options.address) return true;
    // The interfaces may have changed since start: ask each time (rare: only non-loopback peers).
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    bool own = false;
    for (ifaddrs* i = list; i && !own; i = i->ifa_next) {
        if (!i->ifa_addr) continue;
        if (i->ifa_addr->sa_family == AF_INET && addr.is_v4()) {
            auto* sin = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
            own = ntohl(sin->sin_addr.s_addr) == addr.to_v4().to_uint();
        } else if (i->ifa_addr->sa_family == AF_INET6 && addr.is_v6()) {
            auto* sin6 = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
            asio::ip::address_v6::bytes_type b;
            std::memcpy(b.data(), &sin6->sin6_addr, b.size());
            own = asio::ip::address_v6(b) == asio::ip::address_v6(addr.to_v6().to_bytes());
        }
    }
    freeifaddrs(list);
    return own;
}

bool HostAddress(asio::ip::address* out, std::string* error) {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) {
        if (error) *error = std::string("cannot read the host name: ") + std::strerror(errno);
        return false;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(name, nullptr, &hints, &res);
    if (rc != 0 || !res) {
        if (error) *error = std::string("cannot resolve the host name ") + name + ": " + gai_strerror(rc);
        return false;
    }
    auto* sin = reinterpret_cast<sockaddr_in*>(res->ai_addr);
    *out = asio::ip::address_v4(ntohl(sin->sin_addr.s_addr));
    freeaddrinfo(res);
    return true;
}

}  // namespace lsrv
