#include "OutQueue.h"

namespace lsrv {

bool OutQueue::Push(const lsrv::Bytes& bytes) {
    if (m_bytes >= m_maxBytes || m_queue.size() >= m_maxMessages) return false;
    m_queue.push_back(bytes);
    m_bytes += bytes->size();
    return true;
}

size_t OutQueue::Gather(sys::Piece* pieces, size_t max) const {
    size_t n = 0, skip = m_frontOffset;
    for (auto it = m_queue.begin(); it != m_queue.end() && n < max; ++it, ++n) {
        pieces[n].data = (*it)->data() + skip;
        pieces[n].size = (*it)->size() - skip;
        skip = 0;
    }
    return n;
}

void OutQueue::Consumed(size_t n) {
    // Also drops a message with nothing left in it, even when n is 0.
    while (!m_queue.empty()) {
        const size_t size = m_queue.front()->size();
        const size_t left = size - m_frontOffset;
        if (n < left) {
            m_frontOffset += n;
            return;
        }
        n -= left;
        m_frontOffset = 0;
        m_bytes -= size;
        m_queue.pop_front();
    }
}

void OutQueue::Clear() {
    m_queue.clear();
    m_frontOffset = 0;
    m_bytes = 0;
}

}  // namespace lsrv
