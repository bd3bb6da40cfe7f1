// The LServer's network side: the main thread's io_context (the acceptor,
// the control endpoint, the broker bridge, timers of the whole server) and
// N I/O threads, each with a loop of its own and the only reader and writer
// of the connections it was given (Connection.h).
// Threads: routing state (the Router, the flow gate, the input budget, the
// connection map) is under the core lock (Core()), taken once per read and
// per control action. A delivery to a connection of the same thread is
// queued at once; one to another thread's connection waits in this thread's
// outbox for that thread and is handed over at the end of the pass, one
// post per destination thread, in order. Whatever else one thread does to
// another's connection is posted to its owner.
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
#include <mutex>
#include <thread>
#include <string>
#include <unordered_map>
#include <vector>

#include "Config.h"
#include "Flow.h"
#include "NetSys.h"
#include "PeerOwner.h"
#include "Router.h"
#include "tarnmsg61/Frame.h"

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
    // I/O threads, each serving its share of the clients.
    unsigned threads = 1;
};

// What an LServer loop did since it started: its system calls and
// wake-ups against what it delivered, shown in the status (summed over the
// threads), so that a change that makes each delivery cost a write shows
// as a count. Written by its loop's thread, read by the status.
struct CoreCounters {
    std::atomic<uint64_t> reads{0};       // reads from clients' sockets
    std::atomic<uint64_t> writes{0};      // gathered writes to them
    std::atomic<uint64_t> wakeups{0};     // returns from a sleep of the loop
    std::atomic<uint64_t> passes{0};      // ends of a pass that flushed output
    std::atomic<uint64_t> deliveries{0};  // messages queued for clients
    void Add(std::atomic<uint64_t>& c) { c.fetch_add(1, std::memory_order_relaxed); }
    void AddTo(CoreCounts* out) const;
};

class Connection;

// A delivery on its way to a connection of another thread.
struct Handover {
    enum Kind : unsigned char { kMessage, kBegin, kFrame };
    std::shared_ptr<Connection> to;
    Bytes bytes;
    uint64_t stream = 0;  // kBegin
    uint64_t sender = 0;  // its session (0: none of ours): held if it fills the queue
    Kind kind = kMessage;
    bool last = false;  // kFrame: the message's last
    bool held = false;  // its sender was held for it: the queue counts as full
};

// One thread's loop and what only that thread touches.
struct Loop {
    unsigned index = 0;
    asio::io_context* io = nullptr;
    std::unique_ptr<asio::io_context> own;  // the I/O threads'; the main thread's is the server's
    // Made at start, so that the loop's descriptors (its epoll, its timer)
    // exist before its first connection, as every other of the server's.
    std::unique_ptr<asio::steady_timer> reactor;
    std::unique_ptr<char[]> readBuffer;     // one reader at a time per thread
    CoreCounters counters;
    Connection* feeding = nullptr;  // whose input is being routed now (flow control's sender)
    bool passPosted = false;
    std::vector<std::shared_ptr<Connection>> toFlush, flushing;
    std::vector<std::vector<Handover>> outbox;  // per destination thread
    std::vector<unsigned> dirty;                // destinations with something in their outbox
    std::thread thread;
};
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
    static constexpr size_t kInlineWriteBytes = 64 * 1024;
    // What one connection writes at most at a pass's end; the rest waits
    // for the next pass, so that one long backlog does not hold the others.
    static constexpr size_t kPassWriteBytes = 1024 * 1024;

    // Called by connections, each on its own thread.
    Router& GetRouter() { return m_router; }
    Log& GetLog() { return m_log; }
    const Limits& GetLimits() const { return m_options.limits; }
    // Routing state, the flow gate, the budget and the connection map.
    std::recursive_mutex& Core() { return m_core; }
    // The loop of the thread that calls (null: not one of the server's).
    static Loop* Current();
    void Opened(const std::shared_ptr<Connection>& c, uint64_t id);  // under Core()
    void Closed(Connection* c, uint64_t id);                         // under Core()

    // Flow control, under Core(). The full queue of `receiver` got a
    // message from session `sender` (0: not one of ours).
    void Hold(uint64_t receiver, uint64_t sender);
    // `receiver`'s queue drained (or it is gone): senders it held read again.
    void Release(uint64_t receiver);
    bool FlowHeld(uint64_t sender) const { return m_flow.Held(sender); }
    // The hold timer of a receiver ran out: the stream is ended by its
    // sender's thread, behind the frames that thread handed over already.
    void AbortStreamFromSender(uint64_t stream);

    // Output is written once per pass over the ready sockets, at its end:
    // c (of the calling thread) got output in this pass (called once until
    // it is flushed). The end of the pass is a handler posted behind the
    // ready ones, so everything the pass delivers to a receiver goes out in
    // one gathered write; it also hands the outboxes over.
    void FlushAtPassEnd(std::shared_ptr<Connection> c);
    // A delivery for a connection of another thread, from the calling one.
    void Hand(Loop& from, unsigned to, Handover&& h);
    // Writes what the pass delivered so far (a long message passed on
    // while it arrives goes out read by read, not pass by pass).
    void FlushPending(Loop& l);
    // The main thread's counters (its own loop).
    CoreCounters& Counters() { return m_main.counters; }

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
    // One connection taken (or its error); false: stop accepting for now.
    bool Accepted(const asio::error_code& ec, tcp_socket& socket, Loop& loop);
    void ArmIdle();
    // Whether the peer's socket is this LServer's user's; a refusal is
    // logged, at most once per interval with a count of the rest.
    bool PeerIsOurs(tcp_socket& socket, const std::string& peer);
    void ArmTick();
    void CheckBudget();
    void AdmitWaiting();
    void EndPass(Loop& l);
    void HandOver(Loop& l);
    void Arrive(Loop& l, std::vector<Handover>& batch);
    void StartLoops();
    void StopLoops();
    class Entry;
    class LinkCache;

    asio::io_context& m_io;
    Log& m_log;
    ServerOptions m_options;
    asio::ip::tcp::acceptor m_acceptor;
    asio::steady_timer m_idle;
    mutable std::recursive_mutex m_core;
    Router m_router;
    std::unique_ptr<MqttBridge> m_bridge;
    std::unique_ptr<LinkCache> m_link;  // the router's view of the bridge
    std::unique_ptr<Entry> m_entry;     // the bridge's way into the router
    size_t m_connections = 0;           // main thread
    uint64_t m_accepted = 0;
    Loop m_main;                                // the main thread's: hands over what the network brings
    std::vector<std::unique_ptr<Loop>> m_loops;  // the I/O threads
    bool m_loopsRunning = false;
    std::chrono::steady_clock::time_point m_lastRefusalLine{};
    unsigned long m_quietRefusals = 0;
    PeerGate m_peerGate;
    asio::steady_timer m_tick;  // log flushes and summaries, the budget's holders

    // Open connections; a paused one has nothing else that keeps it.
    std::unordered_map<uint64_t, std::shared_ptr<Connection>> m_conns;
    FlowGate m_flow;
    size_t m_inputHeld = 0;
    struct Waiter {
        uint64_t id;
        size_t bytes;
    };
    std::deque<Waiter> m_admitWaiters;

    sys::DescriptorReserve m_reserve;  // to accept and close when out of descriptors
    bool m_outOfDescriptors = false;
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
