// One connection's outgoing queue of encoded messages, with its bounds and
// the accounting of partial writes; no I/O. The connection gathers buffers
// from it for one write and reports back how many bytes the kernel took.
#ifndef LSERVER_OUTQUEUE_H
#define LSERVER_OUTQUEUE_H

#include <cstddef>
#include <deque>

#include "Router.h"
#include "Sys.h"

namespace lsrv {

class OutQueue {
public:
    OutQueue(size_t maxBytes, size_t maxMessages) : m_maxBytes(maxBytes), m_maxMessages(maxMessages) {}

    // False, with nothing queued, once the queue holds the bound of bytes or
    // of messages: its reader has fallen too far behind.
    bool Push(const Bytes& bytes);

    // Fills up to max buffers with what is still to be written, the front
    // message from where the last write stopped; returns how many.
    size_t Gather(sys::Piece* pieces, size_t max) const;
    // The kernel took n bytes of what Gather offered.
    void Consumed(size_t n);
    void Clear();

    bool Empty() const { return m_queue.empty(); }
    // Whole messages, counted until their last byte is written.
    size_t Bytes() const { return m_bytes; }
    size_t Messages() const { return m_queue.size(); }

private:
    size_t m_maxBytes, m_maxMessages;
    std::deque<lsrv::Bytes> m_queue;
    size_t m_frontOffset = 0;  // bytes of the front message already written
    size_t m_bytes = 0;
};

}  // namespace lsrv

#endif
