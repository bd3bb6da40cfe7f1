/*
 * Guards one outgoing queue with a mutex, so that messages can be pushed while a write is under
 * way. A writer claims the queue with Begin; Write then gathers under the lock, sends without it
 * and locks again to account for the result, until the queue is empty, the cap is reached or the
 * socket takes no more. After a would-block, Begin refuses until RoomCame is called. Close during
 * a write leaves clearing the queue to the writer, which reports it through closeNow.
 */
#include "Outlet.h"

#include <algorithm>

#include "Config.h"
#include "NetSys.h"

namespace lsrv {

namespace {
constexpr size_t kMaxGather = 1024;  // buffers per gathered write (IOV_MAX)
}

Outlet::Outlet(const Limits& limits) : m_queue(limits.queueMaxBytes, limits.queueMaxMessages) {
    m_queue.SetMarks(limits.queueHighBytes, limits.queueHighMessages, limits.queueLowBytes, limits.queueLowMessages);
    m_lastProgress = Clock::now();
}

// Under m_lock, after a push: what it left the queue at.
Outlet::Queued Outlet::After(bool pushed) {
    Queued q;
    q.pushed = pushed;
    q.full = pushed && m_queue.Full();
    // Only the push that crosses a high mark reports becameFull. m_full then stays set until Write
    // finds the queue drained to both low marks, so a level between the marks changes nothing.
    if (q.full && !m_full) {
        m_full = q.becameFull = true;
        m_fullSince = Clock::now();
    }
    q.holdingBack = m_queue.HoldingBack();
    return q;
}

Outlet::Queued Outlet::Push(const lsrv::Bytes& bytes, size_t messages) {
    std::lock_guard<std::mutex> lock(m_lock);
    return After(m_queue.Push(bytes, messages));
}

void Outlet::BeginStream() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_queue.BeginStream();
}

Outlet::Queued Outlet::PushStreamFrame(const lsrv::Bytes* pieces, size_t n, bool last) {
    std::lock_guard<std::mutex> lock(m_lock);
    return After(m_queue.PushStreamFrame(pieces, n, last));
}

bool Outlet::Streaming() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_queue.Streaming();
}

size_t Outlet::Bytes() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_queue.Bytes();
}

size_t Outlet::Messages() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_queue.Messages();
}

bool Outlet::Full() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_full;
}

// Gives the later of the two times: full since second 10 with bytes last taken at second 25 yields
// 25, so a slow reader that still takes bytes keeps moving it on.
bool Outlet::StalledSince(Clock::time_point* since) const {
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_full) return false;
    *since = std::max(m_fullSince, m_lastProgress);
    return true;
}

bool Outlet::Begin(size_t below, bool* shortBacklog) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_closed || m_writing || m_waitingForRoom || m_failed || m_queue.Empty()) return false;
    m_writing = true;
    *shortBacklog = m_queue.Bytes() < below;
    return true;
}

// Under m_lock. True when the outlet was closed during the write: the
// queue is dropped now and the socket may be closed.
bool Outlet::EndWrite() {
    m_writing = false;
    if (!m_closeAfterWrite) return false;
    m_closeAfterWrite = false;
    m_queue.Clear();
    return true;
}

Outlet::Written Outlet::Write(Socket socket, size_t cap, std::atomic<uint64_t>* writes) {
    Written out;
    sys::Piece pieces[kMaxGather];
    size_t written = 0;
    for (;;) {
        size_t n = 0;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            if (m_closed || m_queue.Empty()) {
                out.closeNow = EndWrite();
                return out;
            }
            // Tested between sends, so the total can pass the cap: with a cap of 100 and 90
            // written, one more full gather is still offered.
            if (written >= cap) {
                out.closeNow = EndWrite();
                if (!out.closeNow) out.end = Written::kCapped;
                return out;
            }
            // The pieces point into queued buffers and are used after the lock is released. Pushes
            // only append, and Close does not clear the queue while m_writing is set, so the
            // entries stay in place.
            n = m_queue.Gather(pieces, kMaxGather);
        }
        size_t w = 0;
        std::string why;
        const sys::SendStatus st = sys::SendGathered(socket, pieces, n, &w, &why);
        writes->fetch_add(1, std::memory_order_relaxed);
        if (st == sys::SendStatus::kInterrupted) continue;
        written += w;
        std::lock_guard<std::mutex> lock(m_lock);
        if (st == sys::SendStatus::kWouldBlock) {
            m_waitingForRoom = true;
        } else if (st == sys::SendStatus::kFailed) {
            m_failed = true;
            // Emptying the queue also meets the low marks, so an outlet that was full reports
            // drained below even though the send failed.
            m_queue.Clear();
        } else {
            if (w > 0) m_lastProgress = Clock::now();
            m_queue.Consumed(w);
        }
        if (m_full && m_queue.Drained()) {
            m_full = false;
            out.drained = true;
        }
        if (st != sys::SendStatus::kSent) {
            out.end = st == sys::SendStatus::kWouldBlock ? Written::kWouldBlock : Written::kFailed;
            out.why = std::move(why);
            out.closeNow = EndWrite();
            return out;
        }
    }
}

void Outlet::RoomCame() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_waitingForRoom = false;
}

bool Outlet::Close() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_closed = true;
    if (m_writing) {
        m_closeAfterWrite = true;  // the writer still sends on the socket
        return false;
    }
    m_queue.Clear();
    return true;
}

}  // namespace lsrv
