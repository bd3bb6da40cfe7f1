#include "Server.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>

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

namespace {
thread_local Loop* t_loop = nullptr;
}  // namespace

Loop* Server::Current() { return t_loop; }

// The bridge runs on the main thread and is called by the router from every
// I/O thread: its calls are posted to the main thread in the order they
// were made, and whether a pair is up is answered from what the main thread
// last saw (refreshed before the bridge tells the router of a change).
// Under the core lock but for Refresh and Check, which run on the main thread.
class Server::LinkCache : public INetworkLink {
public:
    LinkCache(Server& server, MqttBridge& bridge) : m_server(server), m_bridge(bridge) {}
    void Want(const std::string& broker, const std::string& repos) override {
        ++m_pairs[{broker, repos}].wants;
        Call([this, broker, repos] {
            m_bridge.Want(broker, repos);
            Check(broker, repos);
        });
    }
    void Drop(const std::string& broker, const std::string& repos) override {
        auto it = m_pairs.find({broker, repos});
        if (it != m_pairs.end() && --it->second.wants == 0) m_pairs.erase(it);
        Call([this, broker, repos] { m_bridge.Drop(broker, repos); });
    }
    bool IsUp(const std::string& broker, const std::string& repos) const override {
        auto it = m_pairs.find({broker, repos});
        return it != m_pairs.end() && it->second.up;
    }
    void Publish(const std::string& broker, const std::string& repos, int code, const std::set<std::string>& targets,
                 const CString& text) override {
        Call([this, broker, repos, code, targets, text] { m_bridge.Publish(broker, repos, code, targets, text); });
    }
    // Main thread: what the bridge says now of every wanted pair of a broker.
    void Refresh(const std::string& broker) {
        std::vector<std::string> repos;
        {
            std::lock_guard<std::recursive_mutex> lock(m_server.m_core);
            for (const auto& kv : m_pairs)
                if (kv.first.first == broker) repos.push_back(kv.first.second);
        }
        std::vector<bool> up;
        for (const std::string& r : repos) up.push_back(m_bridge.IsUp(broker, r));
        std::lock_guard<std::recursive_mutex> lock(m_server.m_core);
        for (size_t i = 0; i < repos.size(); ++i) {
            auto it = m_pairs.find({broker, repos[i]});
            if (it != m_pairs.end()) it->second.up = up[i];
        }
    }

private:
    // The calls of one turn run in one handler of the main thread, as one
    // turn of its loop (the bridge batches what a turn publishes).
    void Call(std::function<void()> f) {
        m_calls.push_back(std::move(f));
        if (m_posted) return;
        m_posted = true;
        asio::post(m_server.m_io, [this] {
            std::vector<std::function<void()>> calls;
            {
                std::lock_guard<std::recursive_mutex> lock(m_server.m_core);
                calls.swap(m_calls);
                m_posted = false;
            }
            for (auto& f : calls) f();
        });
    }
    // A pair just wanted may be up at once (its subscription was there).
    void Check(const std::string& broker, const std::string& repos) {
        const bool up = m_bridge.IsUp(broker, repos);
        {
            std::lock_guard<std::recursive_mutex> lock(m_server.m_core);
            auto it = m_pairs.find({broker, repos});
            if (it == m_pairs.end() || it->second.up == up) return;
        }
        m_server.m_router.LinkChanged(broker);
    }
    struct Pair {
        unsigned wants = 0;
        bool up = false;
    };
    Server& m_server;
    MqttBridge& m_bridge;
    std::map<std::pair<std::string, std::string>, Pair> m_pairs;
    std::vector<std::function<void()>> m_calls;
    bool m_posted = false;
};

// The bridge's calls into the router: under the core lock, and what they
// delivered handed over to the receivers' threads at once.
class Server::Entry : public RouterEntry {
public:
    explicit Entry(Server& server) : m_server(server) {}
    void Enter() override { m_server.m_core.lock(); }
    void Leave() override {
        m_server.m_core.unlock();
        if (Loop* l = t_loop) m_server.HandOver(*l);
    }
    void LinkChanging(const std::string& broker) override { m_server.m_link->Refresh(broker); }

private:
    Server& m_server;
};

Server::Server(asio::io_context& io, Log& log, const ServerOptions& options)
    : m_io(io), m_log(log), m_options(options), m_acceptor(io), m_idle(io), m_router(log),
      m_bridge(std::make_unique<MqttBridge>(io, log, options.net)), m_peerGate(log, options.net.serveUnchecked),
      m_tick(io) {
    m_link = std::make_unique<LinkCache>(*this, *m_bridge);
    m_entry = std::make_unique<Entry>(*this);
    m_bridge->SetRouter(&m_router);
    m_router.SetLink(m_link.get());
    m_router.SetEntry(m_entry.get());
    const unsigned n = std::max(1u, options.threads);
    for (unsigned i = 0; i < n; ++i) {
        auto l = std::make_unique<Loop>();
        l->index = i;
        l->own = std::make_unique<asio::io_context>(1);
        l->io = l->own.get();
        l->reactor = std::make_unique<asio::steady_timer>(*l->io);
        l->readBuffer.reset(new char[kReadBufferSize]);
        l->outbox.resize(n);
        m_loops.push_back(std::move(l));
    }
    m_main.index = n;
    m_main.io = &m_io;
    m_main.outbox.resize(n);
}

Server::~Server() {
    StopLoops();
    m_router.SetLink(nullptr);
    m_router.SetEntry(nullptr);
    m_bridge.reset();
    if (t_loop == &m_main) t_loop = nullptr;
}

void Server::StartLoops() {
    // Polling on the only core would take the time of the very peers it waits for.
    const auto poll = std::chrono::microseconds(UsableProcessors() > 1 ? m_options.limits.pollMicros : 0);
    for (auto& l : m_loops) {
        Loop* loop = l.get();
        loop->thread = std::thread([loop, poll] {
            t_loop = loop;
            auto work = asio::make_work_guard(*loop->io);
            RunLoop(*loop->io, poll, &loop->counters);
        });
    }
    m_loopsRunning = true;
}

void Server::StopLoops() {
    if (!m_loopsRunning) return;
    for (auto& l : m_loops) l->io->stop();
    for (auto& l : m_loops) l->thread.join();
    m_loopsRunning = false;
    // What the loops still hold (handlers not run, connections) goes with
    // them; the map lets go first, while their io_contexts exist.
    std::lock_guard<std::recursive_mutex> lock(m_core);
    m_conns.clear();
    for (auto& l : m_loops) {
        l->toFlush.clear();
        for (auto& o : l->outbox) o.clear();
    }
    for (auto& o : m_main.outbox) o.clear();
    for (auto& l : m_loops) l->reactor.reset();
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
    m_acceptor.non_blocking(true, ec);
    if (ec) {
        if (error) *error = ec.message();
        return kFailed;
    }
    m_bridge->SetPort(Port());  // names its broker sessions
    t_loop = &m_main;
    StartLoops();
    Accept();
    ArmIdle();
    ArmTick();
    return kStarted;
}

// The acceptor waits for a connection and takes it without a pending
// accept: an accept under way would hold a socket of an I/O thread's
// context, which ends before the main thread's.
void Server::Accept() {
    m_acceptor.async_wait(tcp::acceptor::wait_read, [this](const asio::error_code& ec) {
        if (ec == asio::error::operation_aborted) return;
        if (ec) {
            m_log.Line("accept failed: %s", ec.message().c_str());
            auto t = std::make_shared<asio::steady_timer>(m_io, std::chrono::milliseconds(100));
            t->async_wait([this, t](const asio::error_code&) { Accept(); });
            return;
        }
        // A burst of connections is taken in one turn, a few at a time.
        for (int i = 0; i < 16; ++i) {
            // Round the threads: each takes the connections in turn.
            Loop& loop = *m_loops[m_accepted % m_loops.size()];
            asio::error_code aec;
            tcp::socket socket(*loop.io);
            m_acceptor.accept(socket, aec);
            if (aec == asio::error::would_block || aec == asio::error::try_again) break;
            if (!Accepted(aec, socket, loop)) return;
        }
        Accept();
    });
}

bool Server::Accepted(const asio::error_code& ec, tcp::socket& socket, Loop& loop) {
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
            auto c = std::make_shared<Connection>(*this, loop, std::move(socket));
            asio::post(*loop.io, [c, id = m_accepted, name = Describe(peer)] { c->Start(id, name); });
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
            return false;
        }
    } else {
        m_log.Line("accept failed: %s", ec.message().c_str());
    }
    return true;
}

bool Server::PeerIsOurs(tcp_socket& socket, const std::string& peer) {
    unsigned long uid = 0;
    const PeerOwner owner = SocketOwner(static_cast<std::intptr_t>(socket.native_handle()), &uid);
    return m_peerGate.Admit(owner, uid, peer);
}

void Server::Opened(const std::shared_ptr<Connection>& c, uint64_t id) { m_conns[id] = c; }

void Server::Closed(Connection* c, uint64_t id) {
    auto it = m_conns.find(id);
    if (it != m_conns.end()) {
        // Released after the caller (the connection itself) has returned.
        asio::post(*c->GetLoop().io, [keep = std::move(it->second)] {});
        m_conns.erase(it);
    }
    Release(id);
    m_flow.Forget(id);
    m_admitWaiters.erase(std::remove_if(m_admitWaiters.begin(), m_admitWaiters.end(),
                                        [id](const Waiter& w) { return w.id == id; }),
                         m_admitWaiters.end());
    AdmitWaiting();
    asio::post(m_io, [this] {
        if (m_connections) --m_connections;
        if (m_connections == 0) ArmIdle();
    });
}

void CoreCounters::AddTo(CoreCounts* out) const {
    out->reads += reads.load(std::memory_order_relaxed);
    out->writes += writes.load(std::memory_order_relaxed);
    out->wakeups += wakeups.load(std::memory_order_relaxed);
    out->passes += passes.load(std::memory_order_relaxed);
    out->deliveries += deliveries.load(std::memory_order_relaxed);
}

void Server::FlushAtPassEnd(std::shared_ptr<Connection> c) {
    Loop& l = c->GetLoop();
    l.toFlush.push_back(std::move(c));
    if (l.passPosted) return;
    l.passPosted = true;
    // Behind the handlers of the sockets found ready with this one (the
    // loop queues them all before it runs the first).
    asio::post(*l.io, [this, &l] { EndPass(l); });
}

void Server::Hand(Loop& from, unsigned to, Handover&& h) {
    auto& box = from.outbox[to];
    if (box.empty()) from.dirty.push_back(to);
    box.push_back(std::move(h));
    if (from.passPosted || &from == &m_main) return;  // the main thread hands over as it leaves the router
    from.passPosted = true;
    asio::post(*from.io, [this, &from] { EndPass(from); });
}

void Server::EndPass(Loop& l) {
    l.passPosted = false;
    if (l.toFlush.empty() && l.dirty.empty()) return;  // flushed early (FlushPending)
    l.counters.Add(l.counters.passes);
    FlushPending(l);
}

// One post per destination thread, its deliveries in the order they were
// made; they are queued and written there as one pass of that thread.
void Server::HandOver(Loop& l) {
    for (unsigned d : l.dirty) {
        Loop& to = *m_loops[d];
        asio::post(*to.io, [this, &to, batch = std::move(l.outbox[d])]() mutable { Arrive(to, batch); });
        l.outbox[d].clear();
    }
    l.dirty.clear();
}

void Server::Arrive(Loop& l, std::vector<Handover>& batch) {
    for (Handover& h : batch) h.to->Apply(h);
    batch.clear();  // the connections and bytes go here, not on the next pass
    FlushPending(l);
}

void Server::FlushPending(Loop& l) {
    HandOver(l);
    // Once each: a connection that still has output after its share is
    // queued again for the next pass, not written again in this one.
    l.flushing.swap(l.toFlush);
    for (auto& c : l.flushing) c->FlushNow(kPassWriteBytes);
    l.flushing.clear();
}

void Server::Hold(uint64_t receiver, uint64_t sender) {
    if (!sender) return;
    const bool now = m_flow.Hold(receiver, sender);
    auto it = m_conns.find(sender);
    if (it == m_conns.end()) return;
    // Held already by the gate, but maybe not yet told (a post on its way):
    // a sender of this thread is told at once, whatever the gate said.
    if (now || &it->second->GetLoop() == t_loop) it->second->FlowChanged();
}

void Server::Release(uint64_t receiver) {
    for (uint64_t id : m_flow.Release(receiver)) {
        auto it = m_conns.find(id);
        if (it != m_conns.end()) it->second->FlowChanged();
    }
}

void Server::AbortStreamFromSender(uint64_t stream) {
    const uint64_t sender = m_router.StreamSender(stream);
    auto it = m_conns.find(sender);
    if (it == m_conns.end()) return;
    std::shared_ptr<Connection> c = it->second;
    asio::post(*c->GetLoop().io, [this, c, stream] {
        std::lock_guard<std::recursive_mutex> lock(m_core);
        m_router.AbortStream(stream);
    });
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
    std::lock_guard<std::recursive_mutex> lock(m_core);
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
        c->CutOff(why);  // on its own thread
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
    {
        std::lock_guard<std::recursive_mutex> lock(m_core);
        m_router.Describe(&out->sessions);
    }
    m_bridge->Describe(&out->brokers);
    out->connectionsSinceStart = m_accepted;
    out->counts = CoreCounts();
    m_main.counters.AddTo(&out->counts);
    for (const auto& l : m_loops) l->counters.AddTo(&out->counts);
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
