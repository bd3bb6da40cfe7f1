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

    // The flow-control marks: past a high mark the queue is full (its
    // senders are held back); at or below both low marks it has drained.
    void SetMarks(size_t highBytes, size_t highMessages, size_t lowBytes, size_t lowMessages) {
        m_highBytes = highBytes;
        m_highMessages = highMessages;
        m_lowBytes = lowBytes;
        m_lowMessages = lowMessages;
    }
    bool Full() const { return m_bytes > m_highBytes || m_messages > m_highMessages; }
    bool Drained() const { return m_bytes <= m_lowBytes && m_messages <= m_lowMessages; }

    // bytes holds `messages` whole messages (a run of broadcasts shares one
    // buffer). False, with nothing queued, once the queue holds the bound of
    // bytes or of messages: its reader has fallen too far behind. While a
    // stream is open the messages wait behind it.
    bool Push(const Bytes& bytes, size_t messages = 1);

    // A message passed on frame by frame as it arrives (a stream): its
    // frames go out as they come, and messages pushed meanwhile wait until
    // its last frame, so that no other message's frames come between. A
    // stream counts as one message. A frame may come in pieces (header,
    // text, marker), queued together; only the last frame's last piece
    // ends the message. False as for Push.
    void BeginStream();
    bool PushStreamFrame(const lsrv::Bytes* pieces, size_t n, bool last);
    bool PushStreamFrame(const lsrv::Bytes& frame, bool last) { return PushStreamFrame(&frame, 1, last); }
    bool Streaming() const { return m_streaming; }
    // Messages waiting behind the open stream.
    bool HoldingBack() const { return !m_held.empty(); }

    // Fills up to max buffers with what is still to be written, the front
    // message from where the last write stopped; returns how many.
    size_t Gather(sys::Piece* pieces, size_t max) const;
    // The kernel took n bytes of what Gather offered.
    void Consumed(size_t n);
    void Clear();

    bool Empty() const { return m_queue.empty(); }
    // Whole messages, counted until the last byte of their buffer is written.
    size_t Bytes() const { return m_bytes; }
    size_t Messages() const { return m_messages; }

private:
    struct Entry {
        lsrv::Bytes bytes;
        size_t messages;  // that end in it: 0 for a stream's pieces but the last
    };
    bool Room() const { return m_bytes < m_maxBytes && m_messages < m_maxMessages; }

    size_t m_maxBytes, m_maxMessages;
    size_t m_highBytes = static_cast<size_t>(-1), m_highMessages = static_cast<size_t>(-1);
    size_t m_lowBytes = static_cast<size_t>(-1), m_lowMessages = static_cast<size_t>(-1);
    std::deque<Entry> m_queue;  // to be written, in order
    std::deque<Entry> m_held;   // behind the open stream
    bool m_streaming = false;
    size_t m_frontOffset = 0;  // bytes of the front entry already written
    size_t m_bytes = 0;        // of both deques
    size_t m_messages = 0;
};

}  // namespace lsrv

#endif
