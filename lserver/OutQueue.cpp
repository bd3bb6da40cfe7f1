/*
 * Keeps encoded buffers in the order they are to be written and counts the bytes and messages
 * still owed. Gather exposes the front entries without removing them, and Consumed then retires
 * what was written. Messages pushed during a stream collect in a second deque, which joins the
 * first at the stream's last frame.
 */
#include "OutQueue.h"

namespace lsrv {

bool OutQueue::Push(const lsrv::Bytes& bytes, size_t messages) {
    if (!Room()) return false;
    (m_streaming ? m_held : m_queue).push_back({bytes, messages});
    m_bytes += bytes->size();
    m_messages += messages;
    return true;
}

void OutQueue::BeginStream() {
    m_streaming = true;
    ++m_messages;
}

bool OutQueue::PushStreamFrame(const lsrv::Bytes* pieces, size_t n, bool last) {
    // The stream was counted when it began; only its bytes can overflow.
    if (m_bytes >= m_maxBytes) return false;
    for (size_t i = 0; i < n; ++i) {
        // BeginStream already counted the message: a last frame of three pieces carries 0, 0 and
        // 1, so Consumed subtracts it once.
        m_queue.push_back({pieces[i], last && i + 1 == n ? size_t(1) : 0});
        m_bytes += pieces[i]->size();
    }
    if (last) {
        m_streaming = false;
        for (Entry& e : m_held) m_queue.push_back(std::move(e));
        m_held.clear();
    }
    return true;
}

size_t OutQueue::Gather(sys::Piece* pieces, size_t max) const {
    size_t n = 0, skip = m_frontOffset;
    for (auto it = m_queue.begin(); it != m_queue.end() && n < max; ++it, ++n) {
        pieces[n].data = it->bytes->data() + skip;
        pieces[n].size = it->bytes->size() - skip;
        skip = 0;
    }
    return n;
}

void OutQueue::Consumed(size_t n) {
    // Also drops an entry with nothing left in it, even when n is 0.
    while (!m_queue.empty()) {
        const size_t size = m_queue.front().bytes->size();
        const size_t left = size - m_frontOffset;
        if (n < left) {
            m_frontOffset += n;
            return;
        }
        n -= left;
        m_frontOffset = 0;
        // An entry of 100 bytes with 60 written still counts as 100 until the other 40 are gone.
        m_bytes -= size;
        m_messages -= m_queue.front().messages;
        m_queue.pop_front();
    }
}

void OutQueue::Clear() {
    m_queue.clear();
    m_held.clear();
    m_streaming = false;
    m_frontOffset = 0;
    m_bytes = 0;
    m_messages = 0;
}

}  // namespace lsrv
