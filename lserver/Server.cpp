#include "Server.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "Connection.h"
#include "Log.h"
#include "MqttBridge.h"
#include "NetSys.h"
#include "PeerOwner.h"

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

void RunLoop(asio::io_context& io, std::chrono::microseconds poll, CoreCounters* counters) {
    using Clock = std::chrono::steady_clock;
    while (!io.stopped()) {
        if (io.run_one() == 0) break;  // sleeps until something is ready
        if (counters) counters->Add(counters->wakeups);
        if (poll.count() <= 0) {
            io.poll();  // what is ready now, then sleep again
            continue;
        }
        Clock::time_point until = Clock::now() + poll;
        while (!io.stopped() && Clock::now() < until) {
            if (io.poll() > 0) until = Clock::now() + poll;
        }
    }
}

Server::Server(asio::io_context& io, Log& log, const ServerOptions& options)
    : m_io(io), m_log(log), m_options(options), m_acceptor(io), m_idle(io), m_router(log),
      m_bridge(std::make_unique<MqttBridge>(io, log, options.net)),
      m_readBuffer(new char[kReadBufferSize]), m_peerGate(log, options.net.serveUnchecked), m_tick(io), m_writers(options.threads > 1 ? options.threads - 1 : 0) {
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
    if (m_options.listenFd >= 0) {
        m_acceptor.assign(ep.protocol(), m_options.listenFd, ec);
    } else {
        m_acceptor.open(ep.protocol(), ec);
        if (!ec) sys::PrepareListener(m_acceptor, ec);
        if (!ec) m_acceptor.bind(ep, ec);
        if (ec == asio::error::address_in_use) return kPortTaken;
        if (!ec) m_acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (ec == asio::error::address_in_use) return kPortTaken;
    }
    if (ec) {
        if (error) *error = ec.message();
        return kFailed;
    }
    m_bridge->SetPort(Port());  // names its broker sessions
    Accept();
    ArmIdle();
    ArmTick();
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
            } else if (!PeerIsOurs(socket, Describe(peer))) {
                socket.close(pec);  // before reading a byte of it
            } else {
                if (m_outOfDescriptors) {
                    m_log.Line("descriptors are free again");
                    m_outOfDescriptors = false;
                }
                ++m_connections;
                ++m_accepted;
                m_idle.cancel();
                std::make_shared<Connection>(*this, std::move(socket))->Start(Describe(peer));
            }
        } else if (sys::OutOfDescriptors(ec)) {
            if (!m_outOfDescriptors) {
                m_log.Line("out of descriptors (limit %llu): new connections are closed until some are free",
                           sys::DescriptorLimit());
                m_outOfDescriptors = true;
            }
            // The usual way out: give up the reserve, take the waiting
            // connection and close it at once (it sees its link end instead
            // of hanging in the backlog), and take the reserve back.
            if (!m_reserve.CloseOneWaiting(m_acceptor)) {
                // No descriptor to give up: pause instead of spinning.
                auto t = std::make_shared<asio::steady_timer>(m_io, std::chrono::milliseconds(100));
                t->async_wait([this, t](const asio::error_code&) { Accept(); });
                return;
            }
        } else {
            m_log.Line("accept failed: %s", ec.message().c_str());
        }
        Accept();
    });
}

bool Server::PeerIsOurs(tcp_socket& socket, const std::string& peer) {
    unsigned long uid = 0;
    const PeerOwner owner = SocketOwner(static_cast<std::intptr_t>(socket.native_handle()), &uid);
    return m_peerGate.Admit(owner, uid, peer);
}

void Server::Opened(const std::shared_ptr<Connection>& c, uint64_t id) { m_conns[id] = c; }

void Server::Closed(Connection*, uint64_t id) {
    auto it = m_conns.find(id);
    if (it != m_conns.end()) {
        // Released after the caller (the connection itself) has returned.
        asio::post(m_io, [keep = std::move(it->second)] {});
        m_conns.erase(it);
    }
    Release(id);
    m_flow.Forget(id);
    m_admitWaiters.erase(std::remove_if(m_admitWaiters.begin(), m_admitWaiters.end(),
                                        [id](const Waiter& w) { return w.id == id; }),
                         m_admitWaiters.end());
    AdmitWaiting();
    if (m_connections) --m_connections;
    if (m_connections == 0) ArmIdle();
}

void CoreCounters::Fill(CoreCounts* out) const {
    out->reads = reads.load(std::memory_order_relaxed);
    out->writes = writes.load(std::memory_order_relaxed);
    out->wakeups = wakeups.load(std::memory_order_relaxed);
    out->passes = passes.load(std::memory_order_relaxed);
    out->deliveries = deliveries.load(std::memory_order_relaxed);
    out->handoffs = handoffs.load(std::memory_order_relaxed);
}

void Server::FlushAtPassEnd(std::shared_ptr<Connection> c) {
    m_toFlush.push_back(std::move(c));
    if (m_passPosted) return;
    m_passPosted = true;
    // Behind the handlers of the sockets found ready with this one (the
    // loop queues them all before it runs the first).
    asio::post(m_io, [this] { EndPass(); });
}

void Server::EndPass() {
    m_passPosted = false;
    if (m_toFlush.empty()) return;  // flushed early (FlushPending)
    m_counters.Add(m_counters.passes);
    FlushPending();
}

void Server::FlushPending(bool longMessage) {
    // Once each: a connection that still has output after its share is
    // queued again for the next pass, not written again in this one.
    m_flushing.swap(m_toFlush);
    // Writes are done here: handing one to another thread costs more
    // CPU than the write (a wake-up each way, memory freed on another
    // thread). Writers pay where this thread would otherwise write to
    // many sockets in turn, or copy a long message's reads out between
    // them: long backlogs then go to a writer, which copies into the
    // socket while this thread reads on.
    const size_t inlineBelow =
        longMessage || m_flushing.size() > kInlineConnections ? kInlineWriteBytes : Connection::kHere;
    for (auto& c : m_flushing) c->FlushNow(inlineBelow, kPassWriteBytes);
    m_flushing.clear();
}

void Server::Hold(uint64_t receiver, Connection* sender) {
    if (m_flow.Hold(receiver, sender->Id())) sender->SetFlowHeld(true);
}

void Server::Release(uint64_t receiver) {
    for (uint64_t id : m_flow.Release(receiver)) {
        auto it = m_conns.find(id);
        if (it == m_conns.end()) continue;
        it->second->SetFlowHeld(false);
        it->second->Resume();
    }
}

bool Server::Admit(uint64_t id, size_t* share, size_t bytes) {
    // In turn: a long message is not passed over for ever by shorter ones.
    if (m_admitWaiters.empty() && m_inputHeld - *share + bytes <= m_options.limits.inputBudgetBytes) {
        SetShare(share, bytes);
        return true;
    }
    m_admitWaiters.push_back({id, bytes});
    return false;
}

void Server::SetShare(size_t* share, size_t bytes) {
    m_inputHeld = m_inputHeld - *share + bytes;
    const bool less = bytes < *share;
    *share = bytes;
    if (less) AdmitWaiting();
}

// Every message admitted finishes (nothing else waits on it), so the
// budget always comes back; those that wait hold no part of it.
void Server::AdmitWaiting() {
    while (!m_admitWaiters.empty()) {
        const Waiter w = m_admitWaiters.front();
        auto it = m_conns.find(w.id);
        if (it == m_conns.end() || it->second->Closing()) {
            m_admitWaiters.pop_front();
            continue;
        }
        if (m_inputHeld + w.bytes > m_options.limits.inputBudgetBytes) return;
        m_admitWaiters.pop_front();
        m_inputHeld += w.bytes;
        it->second->AdmitNow(w.bytes);
    }
}

// While sessions wait for input memory, one that holds some for an
// unfinished message, is being read and has sent nothing for the frame
// time is cut off: it would keep the others waiting for good. One that the
// LServer itself does not read (flow control) is not.
void Server::CheckBudget() {
    if (m_admitWaiters.empty()) return;
    const auto now = Connection::Clock::now();
    const auto limit = std::chrono::duration_cast<Connection::Clock::duration>(
        std::chrono::duration<double>(m_options.limits.frameSeconds));
    std::vector<std::shared_ptr<Connection>> idle;
    for (auto& kv : m_conns)
        if (kv.second->Share() > 0 && !kv.second->Held() && now - kv.second->LastInput() >= limit)
            idle.push_back(kv.second);
    for (auto& c : idle) {
        char why[160];
        std::snprintf(why, sizeof why, "held %zu bytes of an unfinished message for %g s while others waited for input memory",
                      c->Share(), m_options.limits.frameSeconds);
        c->CutOff(why);
    }
}

void Server::ArmTick() {
    m_tick.expires_after(std::chrono::milliseconds(250));
    m_tick.async_wait([this](const asio::error_code& ec) {
        if (ec) return;
        m_log.Tick();
        CheckBudget();
        ArmTick();
    });
}

void Server::Snapshot(StatusView* out) const {
    m_router.Describe(&out->sessions);
    m_bridge->Describe(&out->brokers);
    out->connectionsSinceStart = m_accepted;
    m_counters.Fill(&out->counts);
    out->peerCheck = m_peerGate.State();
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

std::vector<asio::ip::address> InterfaceAddresses() { return sys::InterfaceAddresses(); }

bool HostAddress(asio::ip::address* out, std::string* error) {
    asio::error_code ec;
    const std::string name = asio::ip::host_name(ec);
    if (ec) {
        if (error) *error = "cannot read the host name: " + ec.message();
        return false;
    }
    asio::io_context io;
    tcp::resolver resolver(io);
    // No flags: "address configured" would find nothing where only loopback is up.
    const auto results = resolver.resolve(tcp::v4(), name, "", tcp::resolver::flags(), ec);
    if (ec || results.empty()) {
        if (error) *error = "cannot resolve the host name " + name + ": " + (ec ? ec.message() : "no address");
        return false;
    }
    *out = results.begin()->endpoint().address();
    return true;
}

}  // namespace lsrv
