#include "Server.h"

#include <ifaddrs.h>
#include <sys/socket.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "Connection.h"
#include "Log.h"
#include "MqttBridge.h"

namespace lsrv {

using asio::ip::tcp;

namespace {

std::string Describe(const tcp::endpoint& ep) {
    std::string a = ep.address().to_string();
    if (ep.address().is_v6()) a = "[" + a + "]";
    return a + ":" + std::to_string(ep.port());
}

asio::ip::address Unmapped(const asio::ip::address& a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    return a;
}

// The same address, whatever IPv6 scope either carries.
bool SameAddress(const asio::ip::address& a, const asio::ip::address& b) {
    if (a.is_v4() != b.is_v4()) return false;
    if (a.is_v4()) return a.to_v4() == b.to_v4();
    return a.to_v6().to_bytes() == b.to_v6().to_bytes();
}

}  // namespace

Server::Server(asio::io_context& io, Log& log, const ServerOptions& options)
    : m_io(io), m_log(log), m_options(options), m_acceptor(io), m_idle(io), m_router(log),
      m_bridge(std::make_unique<MqttBridge>(io, log, options.net)),
      m_readBuffer(new char[kReadBufferSize]) {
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
            } else if (!IsOwnAddress(peer.address(), m_options.address, InterfaceAddresses)) {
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

bool IsOwnAddress(const asio::ip::address& peer, const asio::ip::address& listening,
                  const std::function<std::vector<asio::ip::address>()>& interfaces) {
    const asio::ip::address a = Unmapped(peer);
    if (a.is_loopback() || SameAddress(a, listening)) return true;
    // The interfaces may have changed since start: ask each time (rare: only non-loopback peers).
    for (const asio::ip::address& i : interfaces())
        if (SameAddress(a, i)) return true;
    return false;
}

std::vector<asio::ip::address> InterfaceAddresses() {
    std::vector<asio::ip::address> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr) continue;
        if (i->ifa_addr->sa_family == AF_INET) {
            auto* sin = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
            out.push_back(asio::ip::address_v4(ntohl(sin->sin_addr.s_addr)));
        } else if (i->ifa_addr->sa_family == AF_INET6) {
            auto* sin6 = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
            asio::ip::address_v6::bytes_type b;
            std::memcpy(b.data(), &sin6->sin6_addr, b.size());
            out.push_back(asio::ip::address_v6(b));
        }
    }
    freeifaddrs(list);
    return out;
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
