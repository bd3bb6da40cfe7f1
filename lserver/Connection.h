// One client's connection: reads until the end of its stream and feeds the
// bytes to its SessionInput; writes its queue (its Outlet's) with gathered
// writes. It waits for input with a read into a small buffer of its own
// and reads whatever more there is into the server's one. Its reading
// pauses while a receiver it fills is full or its long message waits for
// the input budget; its writing cuts it off when it takes nothing for too
// long.
// Threads: one. Only the server's thread touches it (reading, routing,
// timers, closing the socket). Its queue and the writes of it are in its
// Outlet (Outlet.h), the one part that a writer thread shares: what a
// writer's write leaves to do comes back to the server's thread.
#ifndef LSERVER_CONNECTION_H
#define LSERVER_CONNECTION_H

#ifndef ASIO_STANDALONE
#define ASIO_STANDALONE
#endif
#include <asio.hpp>

#include <chrono>
#include <memory>
#include <string>

#include "Outlet.h"
#include "Router.h"

namespace lsrv {

class Log;
class Server;
class SessionInput;
struct Limits;

class Connection : public IPeer, public std::enable_shared_from_this<Connection> {
public:
    using Clock = std::chrono::steady_clock;

    Connection(Server& server, asio::ip::tcp::socket socket);
    ~Connection() override;

    // Opens the session and starts reading; peer names the client in the log.
    void Start(const std::string& peer);

    void Deliver(const Bytes& bytes, size_t messages) override;
    bool TakesStreams() const override { return !m_closing; }
    bool Streaming() const override { return m_outlet->Streaming(); }
    void BeginStream(uint64_t stream) override;
    void StreamFrame(const Bytes* pieces, size_t n, bool last) override;
    size_t QueuedBytes() const override { return m_outlet->Bytes(); }
    bool Full() const override { return m_outlet->Full(); }
    size_t QueuedMessages() const override { return m_outlet->Messages(); }

    uint64_t Id() const { return m_id; }
    // Flow control and the input budget (from the server).
    void SetFlowHeld(bool on) { m_flowHeld = on; }
    void Resume();
    // The message that waited for the input budget got its `bytes`.
    void AdmitNow(size_t bytes);
    // The LServer itself is not reading the connection (flow control, or
    // a message waiting for the budget): no time-out of its input runs.
    bool Held() const { return Paused(); }
    bool Closing() const { return m_closing; }
    // Bytes of input held, and since when nothing came in.
    size_t Share() const { return m_share; }
    Clock::time_point LastInput() const { return m_lastInput; }
    void CutOff(const char* why) { Shutdown(why); }
    // The flush that Deliver asked for, at the end of a pass: written here
    // (inline) or by the connection's writer thread.
    // inlineBelow: written on this thread when less than that many bytes
    // wait (kHere: always), else by the writer (kOnWriter: always). cap:
    // what an inline write takes at most; the rest goes at the next pass.
    static constexpr size_t kHere = static_cast<size_t>(-1), kOnWriter = 0, kNoCap = static_cast<size_t>(-1);
    void FlushNow(size_t inlineBelow, size_t cap = kNoCap);

private:
    bool Paused() const { return m_flowHeld || m_admitWait; }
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
    // What a write left to do, on the server's thread.
    void AfterWrite(const Outlet::Written& w);
    void WaitForRoom();
    // After a push: too slow, full, or something to write.
    void Queued(const Outlet::Queued& q);
    void ArmHoldTimer();
    void Shutdown(const char* why) { Shutdown(why, nullptr); }
    void Shutdown(const char* why, const char* how);

    Server& m_server;
    Log& m_log;
    const Limits& m_limits;
    asio::ip::tcp::socket m_socket;
    Session* m_session = nullptr;
    unsigned long long m_id = 0;

    std::unique_ptr<SessionInput> m_input;
    // Reading: a wait or a read is under way (not while paused).
    bool m_reading = false;
    bool m_flowHeld = false, m_admitWait = false;
    std::string m_stash;  // read while a pause began, not fed yet
    char m_small[512];    // what the waiting read takes: a small message whole
    size_t m_share = 0;   // admitted in the server's input budget
    Clock::time_point m_lastInput;
    asio::steady_timer m_frameTimer;
    bool m_frameTimed = false;
    unsigned long long m_frameTimedAt = 0;  // frames taken when the timer was set

    // Writing: the queue and its writes, shared with the writer thread.
    asio::io_context* m_writer = nullptr;  // null: written on the server's thread
    std::shared_ptr<Outlet> m_outlet;
    bool m_flushPosted = false;  // waits for the pass's end
    asio::steady_timer m_stallTimer;
    // The stream being written, and how long other messages may wait behind it.
    uint64_t m_stream = 0;
    bool m_holdTimed = false;
    asio::steady_timer m_holdTimer;

    bool m_closing = false;  // no more reading, writing or queueing
    bool m_closed = false;
};

}  // namespace lsrv

#endif
