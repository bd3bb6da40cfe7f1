// One connection's way out: its queue of encoded messages, the gathered
// writes of that queue to the connection's socket, and what a write leaves
// behind (the queue full, the socket waiting for room, a failed write).
// Threads: shared by two. The server's thread queues, asks for writes and
// writes short backlogs; a long backlog is written by the connection's one
// writer thread (Writers.h), which touches nothing of the connection but
// this. Every member is under m_lock. The socket's descriptor is only
// written to here; the connection closes it on the server's thread once no
// write is under way (Close, or a write's closeNow, says when).
#ifndef LSERVER_OUTLET_H
#define LSERVER_OUTLET_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "NetSys.h"
#include "OutQueue.h"

namespace lsrv {

struct Limits;

class Outlet {
public:
    using Clock = std::chrono::steady_clock;

    explicit Outlet(const Limits& limits);

    // Queueing. pushed: false once the queue holds its bound (nothing was
    // queued); full: past a high mark now; becameFull: it was not before
    // (its progress is watched from now on); holdingBack: messages wait
    // behind an open stream.
    struct Queued {
        bool pushed = false, full = false, becameFull = false, holdingBack = false;
    };
    Queued Push(const Bytes& bytes, size_t messages = 1);
    void BeginStream();
    Queued PushStreamFrame(const Bytes* pieces, size_t n, bool last);

    bool Streaming() const;
    size_t Bytes() const;
    size_t Messages() const;
    // Full from the moment a high mark was passed until it drained.
    bool Full() const;
    // While full: since when it made no progress; false when not full.
    bool StalledSince(Clock::time_point* since) const;

    // Claims the write: false when one is under way, the socket waits for
    // room, a write failed, the outlet is closed or nothing waits.
    // shortBacklog: less than `below` bytes wait.
    bool Begin(size_t below, bool* shortBacklog);
    struct Written {
        enum End { kDone, kCapped, kWouldBlock, kFailed } end = kDone;
        bool drained = false;   // it was full and is at or below the low marks now
        bool closeNow = false;  // closed meanwhile: the socket may be closed now
        std::string why;        // of kFailed
    };
    // Writes as much of the queue as the kernel takes now, many messages
    // per system call, up to about cap bytes (kCapped: more waits); the
    // write claimed by Begin ends with it. writes counts the system calls.
    using Socket = asio::ip::tcp::socket::native_handle_type;
    Written Write(Socket socket, size_t cap, std::atomic<uint64_t>* writes);
    // The wait for room (after kWouldBlock) is over.
    void RoomCame();
    // The connection ends: the queue is dropped. True when the socket may
    // be closed now; false while a write is under way, whose end then says
    // closeNow.
    bool Close();

private:
    Queued After(bool pushed);  // under m_lock
    bool EndWrite();            // under m_lock

    mutable std::mutex m_lock;
    OutQueue m_queue;
    bool m_writing = false;         // claimed by Begin, until its Write ends
    bool m_waitingForRoom = false;  // the kernel took no more
    bool m_failed = false;
    bool m_closed = false;
    bool m_closeAfterWrite = false;  // closed while a write was under way
    bool m_full = false;
    Clock::time_point m_fullSince, m_lastProgress;
};

}  // namespace lsrv

#endif
