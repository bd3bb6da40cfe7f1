// One client's connection: reads until the end of its stream and feeds the
// bytes to its SessionInput; writes its OutQueue with gathered writes. It
// waits for input with a read into a small buffer of its own and reads
// whatever more there is into its thread's one. Its reading pauses while a
// receiver it fills is full or its long message waits for the input
// budget; its writing cuts it off when it takes nothing for too long.
// Threads: one owns it, the I/O thread it was given (its socket, queue,
// input, timers; checked in debug builds). Other threads call only the
// router's side (Deliver, BeginStream, StreamFrame: handed over to the
// owner at their pass's end; the flags the router reads are atomics) and
// FlowChanged, AdmitNow and CutOff, which post to the owner. Routing is
// done under the server's core lock.
#ifndef LSERVER_CONNECTION_H
#define LSERVER_CONNECTION_H

#ifndef ASIO_STANDALONE
#define ASIO_STANDALONE
#endif
#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "OneThread.h"
#include "OutQueue.h"
#include "Router.h"

namespace lsrv {

class Log;
class Server;
class SessionInput;
struct Handover;
struct Limits;
struct Loop;

class Connection : public IPeer, public std::enable_shared_from_this<Connection> {
public:
    using Clock = std::chrono::steady_clock;

    // socket: of loop's io_context, the thread that owns the connection.
    Connection(Server& server, Loop& loop, asio::ip::tcp::socket socket);
    ~Connection() override;

    // Opens session `id` (numbered in the order clients connected) and
    // starts reading; peer names the client in the log.
    void Start(uint64_t id, const std::string& peer);

    // From the router, on any thread, under the core lock.
    void Deliver(const Bytes& bytes) override;
    bool TakesStreams() const override { return !m_closing; }
    bool Streaming() const override { return m_streamOpen; }
    void BeginStream(uint64_t stream) override;
    void StreamFrame(const Bytes* pieces, size_t n, bool last) override;
    size_t QueuedBytes() const override { return m_queuedBytes.load(std::memory_order_relaxed); }
    // Full, or would be with what other threads handed it and it has not
    // queued yet.
    bool Full() const override { return m_full || OverHigh(); }
    size_t QueuedMessages() const override { return m_queuedMessages.load(std::memory_order_relaxed); }
    // On the owner: a delivery of the router's, queued.
    void Apply(Handover& h);

    uint64_t Id() const { return m_id; }
    Loop& GetLoop() const { return m_loop; }
    // The flow gate's word on this sender changed (under the core lock, any
    // thread): the owner reads it again.
    void FlowChanged();
    // The message that waited for the input budget got its `bytes` (under
    // the core lock, any thread).
    void AdmitNow(size_t bytes);
    // The LServer itself is not reading the connection (flow control, or
    // a message waiting for the budget): no time-out of its input runs.
    bool Held() const { return Paused(); }
    bool Closing() const { return m_closing; }
    // Bytes of input held (under the core lock), and since when nothing came in.
    size_t Share() const { return m_share; }
    Clock::time_point LastInput() const { return Clock::time_point(Clock::duration(m_lastInput.load())); }
    // Any thread: ends the connection on its own.
    void CutOff(const char* why);
    // The flush that a delivery asked for, at the end of a pass: writes
    // what the kernel takes, at most cap; the rest goes at the next pass.
    static constexpr size_t kNoCap = static_cast<size_t>(-1);
    void FlushNow(size_t cap = kNoCap);

private:
    bool Paused() const { return m_flowHeld || m_admitWait; }
    bool OverHigh() const;
    void SetLastInput(Clock::time_point t) { m_lastInput = t.time_since_epoch().count(); }
    // The router's call, queued here at once or handed to the owner.
    void Route(Handover&& h);
    void Resume();
    void ReadAsync();
    void OnSmallRead(const asio::error_code& ec, size_t n);
    void OnReadable(const asio::error_code& ec);
    void ReadTurn(const asio::error_code& ec, bool drained);
    // Hands bytes to the session input in slices, keeping what a pause leaves.
    bool Take(const char* p, size_t n);
    // Runs the session input (feed: true to go on); false when the
    // connection ended.
    template <class F>
    bool FeedInput(F feed);
    void AfterFeed();
    void ArmFrameTimer();
    void Restarted();
    void ArmStallTimer(Clock::duration after);
    void OnStallTimer();
    // Writes as much of the queue as the kernel takes now, up to cap.
    void WriteOut(size_t cap);
    void WaitForRoom();
    // After a push: too slow, full, or something to write. sender: whose
    // message it was (its session; 0: none of ours).
    void Queued(bool pushed, bool nowFull, uint64_t sender);
    // The queue's figures for the status and the flags other threads read.
    void Mirror();
    void ArmHoldTimer();
    void Shutdown(const char* why) { Shutdown(why, nullptr); }
    void Shutdown(const char* why, const char* how);

    Server& m_server;
    Loop& m_loop;
    Log& m_log;
    const Limits& m_limits;
    OneThread m_thread;
    asio::ip::tcp::socket m_socket;
    Session* m_session = nullptr;  // under the core lock
    unsigned long long m_id = 0;

    std::unique_ptr<SessionInput> m_input;
    // Reading: a wait or a read is under way (not while paused).
    bool m_reading = false;
    std::atomic<bool> m_flowHeld{false}, m_admitWait{false};
    std::string m_stash;  // read while a pause began, not fed yet
    char m_small[512];    // what the waiting read takes: a small message whole
    size_t m_share = 0;   // admitted in the server's input budget (under the core lock)
    std::atomic<Clock::rep> m_lastInput{0};
    asio::steady_timer m_frameTimer;
    bool m_frameTimed = false;
    unsigned long long m_frameTimedAt = 0;  // frames taken when the timer was set

    // Writing.
    OutQueue m_queue;
    std::atomic<size_t> m_queuedBytes{0}, m_queuedMessages{0};
    // Handed over by other threads and not queued yet.
    std::atomic<size_t> m_comingBytes{0}, m_comingMessages{0};
    bool m_waitingForRoom = false;  // the kernel took no more: waiting for room
    bool m_writeFailed = false;
    // From the moment the queue was full until it drains: its progress is watched.
    std::atomic<bool> m_full{false};
    Clock::time_point m_fullSince, m_lastProgress;
    bool m_flushPosted = false;  // waits for the pass's end
    asio::steady_timer m_stallTimer;
    // A stream was begun for this client and its last frame is not queued
    // yet (set by the router, cleared by the owner): no second one begins.
    std::atomic<bool> m_streamOpen{false};
    // The stream being written, and how long other messages may wait behind it.
    uint64_t m_stream = 0;
    bool m_holdTimed = false;
    asio::steady_timer m_holdTimer;

    std::atomic<bool> m_closing{false};  // no more reading, writing or queueing
    bool m_closed = false;
};

}  // namespace lsrv

#endif
