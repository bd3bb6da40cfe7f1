// The LServer's network side: one io_context, one thread, an acceptor at
// the machine's own address that serves only peers of this machine, and
// the idle exit. Each accepted client gets a Connection (Connection.h).
#ifndef LSERVER_SERVER_H
#define LSERVER_SERVER_H

#ifndef ASIO_STANDALONE
#define ASIO_STANDALONE
#endif
#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "Config.h"
#include "Flow.h"
#include "NetSys.h"
#include "PeerOwner.h"
#include "Router.h"
#include "tarnmsg61/Frame.h"
#include "Writers.h"

namespace lsrv {

class Log;

struct ServerOptions {
    asio::ip::address address;
    unsigned short port = 0;
    double idleExitSeconds = -1;  // < 0: stay
    Limits limits;  // bounds, marks and times (from the configuration file)
    NetConfig net;  // brokers' credentials and TLS settings
    // A listening TCP socket handed over by the service manager (socket
    // activation): served instead of binding address and port.
    int listenFd = -1;
    // Threads in all: this one reads and routes, the others write to clients.
    unsigned threads = 1;
};

// What the LServer's loop did since it started: its system calls and
// wake-ups against what it delivered, shown in the status, so that a
// change that makes each delivery cost a write shows as a count. Written
// by the server's thread (writes by the writer threads too).
struct CoreCounters {
    std::atomic<uint64_t> reads{0};       // reads from clients' sockets
    std::atomic<uint64_t> writes{0};      // gathered writes to them
    std::atomic<uint64_t> wakeups{0};     // returns from a sleep of the loop
    std::atomic<uint64_t> passes{0};      // ends of a pass that flushed output
    std::atomic<uint64_t> deliveries{0};  // messages queued for clients
    std::atomic<uint64_t> handoffs{0};    // writes handed to a writer thread
    void Add(std::atomic<uint64_t>& c, uint64_t n = 1) { c.fetch_add(n, std::memory_order_relaxed); }
    void Fill(CoreCounts* out) const;
};

class Connection;
class MqttBridge;
using tcp_socket = asio::ip::tcp::socket;

class Server {
public:
    Server(asio::io_context& io, Log& log, const ServerOptions& options);
    ~Server();  // ends the broker connections

    enum StartResult { kStarted, kPortTaken, kFailed };
    StartResult Start(std::string* error);
    // The port listened on once started (the system's choice for port 0).
    unsigned short Port() const {
        asio::error_code ec;
        return m_acceptor.local_endpoint(ec).port();
    }

    static constexpr size_t kReadBufferSize = 256 * 1024;
    // Output is written on this thread, except for a backlog of at least
    // kInlineWriteBytes when more than kInlineConnections have output at
    // once, or when it is part of a message longer than one read.
    static constexpr size_t kInlineWriteBytes = 64 * 1024;
    static constexpr size_t kInlineConnections = 16;
    // What one connection writes at most at a pass's end; the rest waits
    // for the next pass, so that one long backlog does not hold the others.
    static constexpr size_t kPassWriteBytes = 1024 * 1024;

    // Called by connections.
    Router& GetRouter() { return m_router; }
    Log& GetLog() { return m_log; }
    const Limits& GetLimits() const { return m_options.limits; }
    // The one read buffer of all connections (one thread: one reader at a
    // time, and Feed hands nothing on that points into it).
    char* ReadBuffer() { return m_readBuffer.get(); }
    void Opened(const std::shared_ptr<Connection>& c, uint64_t id);
    void Closed(Connection* c, uint64_t id);

    // Flow control. The connection whose input is being handed to the
    // router now (null between reads): the sender of whatever is delivered.
    Connection* Feeding() const { return m_feeding; }
    void SetFeeding(Connection* c) { m_feeding = c; }
    // The full queue of `receiver` got a message from `sender`.
    void Hold(uint64_t receiver, Connection* sender);
    // `receiver`'s queue drained (or it is gone): senders it held read again.
    void Release(uint64_t receiver);

    // Output is written once per pass over the ready sockets, at its end:
    // c got output in this pass (called once until it is flushed). The end
    // of the pass is a handler posted behind the ready ones, so everything
    // the pass delivers to a receiver goes out in one gathered write.
    void FlushAtPassEnd(std::shared_ptr<Connection> c);
    // Writes what the pass delivered so far (a long message passed on
    // while it arrives goes out read by read, not pass by pass; longMessage:
    // one longer than a read, whose copies go beside the reading).
    void FlushPending(bool longMessage = false);
    CoreCounters& Counters() { return m_counters; }
    // The writer thread of a connection; null: this thread writes.
    asio::io_context* WriterFor(uint64_t id) { return m_writers.For(id); }

    // The input budget: bytes admitted for messages of more than one frame
    // being gathered, all sessions. Admits `bytes` for connection id now
    // (its *share becomes that), or queues it behind the others that wait:
    // they are admitted in turn as room comes back (Connection::AdmitNow).
    bool Admit(uint64_t id, size_t* share, size_t bytes);
    // A connection now holds `bytes` of admitted input (was `*share`).
    void SetShare(size_t* share, size_t bytes);

    // Sessions and broker links now, for the control endpoint.
    void Snapshot(StatusView* out) const;

private:
    void Accept();
    void ArmIdle();
    // Whether the peer's socket is this LServer's user's; a refusal is
    // logged, at most once per interval with a count of the rest.
    bool PeerIsOurs(tcp_socket& socket, const std::string& peer);
    void ArmTick();
    void CheckBudget();
    void AdmitWaiting();
    void EndPass();

    asio::io_context& m_io;
    Log& m_log;
    ServerOptions m_options;
    asio::ip::tcp::acceptor m_acceptor;
    asio::steady_timer m_idle;
    Router m_router;
    std::unique_ptr<MqttBridge> m_bridge;
    size_t m_connections = 0;
    uint64_t m_accepted = 0;
    std::unique_ptr<char[]> m_readBuffer;
    bool m_passPosted = false;
    std::vector<std::shared_ptr<Connection>> m_toFlush, m_flushing;
    CoreCounters m_counters;
    PeerGate m_peerGate;
    asio::steady_timer m_tick;  // log flushes and summaries, the budget's holders

    // Open connections; a paused one has nothing else that keeps it.
    std::unordered_map<uint64_t, std::shared_ptr<Connection>> m_conns;
    FlowGate m_flow;
    Connection* m_feeding = nullptr;
    size_t m_inputHeld = 0;
    struct Waiter {
        uint64_t id;
        size_t bytes;
    };
    std::deque<Waiter> m_admitWaiters;

    sys::DescriptorReserve m_reserve;  // to accept and close when out of descriptors
    bool m_outOfDescriptors = false;
    // Last: ended first, while everything its pending writes point to exists.
    Writers m_writers;
};

// Whether a peer at `peer` is on this machine: a loopback address (IPv4
// mapped into IPv6 too), the address listened at, or one of the addresses
// that `interfaces` lists, asked only when the others do not match.
bool IsOwnAddress(const asio::ip::address& peer, const asio::ip::address& listening,
                  const std::function<std::vector<asio::ip::address>()>& interfaces);
// The machine's interface addresses now (empty when they cannot be read).
std::vector<asio::ip::address> InterfaceAddresses();

// Address the clients connect to: the first IPv4 address of the host name.
bool HostAddress(asio::ip::address* out, std::string* error);

// Runs the loop until it is stopped. After handling something it looks for
// more for `poll` before it sleeps in the system: a message's next hop
// (the answer to a broadcast, the next of a stream) usually comes sooner
// than the thread would wake. Zero: it sleeps at once. Each sleep it comes
// back from is counted in counters (when given).
void RunLoop(asio::io_context& io, std::chrono::microseconds poll, CoreCounters* counters = nullptr);

}  // namespace lsrv

#endif
