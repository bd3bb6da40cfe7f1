#include "Connection.h"

#include "Log.h"
#include "NetSys.h"
#include "Server.h"
#include "SessionInput.h"

namespace lsrv {

using asio::ip::tcp;

namespace {

// Reads per readiness turn: a client that keeps its socket full gives the
// others a turn after this many.
constexpr int kReadsPerTurn = 4;
constexpr size_t kMaxGather = 1024;  // buffers per gathered write (IOV_MAX)

}  // namespace

Connection::Connection(Server& server, tcp::socket socket)
    : m_server(server), m_log(server.GetLog()), m_limits(server.GetLimits()), m_socket(std::move(socket)),
      m_queue(m_limits.queueBytes, m_limits.queueMessages) {}

Connection::~Connection() = default;

void Connection::Start(const std::string& peer) {
    m_session = m_server.GetRouter().Open(this);
    m_id = static_cast<unsigned long long>(m_session->id);
    m_input = std::make_unique<SessionInput>(m_server.GetRouter(), m_session, m_log, m_limits.messageBytes);
    m_log.Line("conn %llu connected from %s", m_id, peer.c_str());
    asio::error_code ec;
    m_socket.set_option(tcp::no_delay(true), ec);
    m_socket.non_blocking(true, ec);
    if (ec) {
        Shutdown(nullptr, ec.message().c_str());
        return;
    }
    WaitReadable();
}

void Connection::Deliver(const Bytes& bytes) {
    if (m_closing) return;
    if (!m_queue.Push(bytes)) {
        m_log.Line("conn %llu disconnected: too slow, %zu messages (%zu bytes) queued", m_id, m_queue.Messages(),
                   m_queue.Bytes());
        // Not from here: the router is iterating over its sessions.
        m_closing = true;
        m_input->Stop();  // the rest of what is being read is not acted on
        asio::post(m_socket.get_executor(), [self = shared_from_this()] { self->Shutdown(nullptr); });
        return;
    }
    if (!m_waitingForRoom && !m_flushPosted) {
        m_flushPosted = true;  // one gathered write per loop turn
        asio::post(m_socket.get_executor(), [self = shared_from_this()] {
            self->m_flushPosted = false;
            self->Flush();
        });
    }
}

// Asio's reactor is edge-triggered and a wait is not tried at once: wait
// only after a read found the socket empty, else the wait may never end.
void Connection::WaitReadable() {
    m_socket.async_wait(tcp::socket::wait_read,
                        [self = shared_from_this()](const asio::error_code& ec) { self->OnReadable(ec); });
}

void Connection::OnReadable(const asio::error_code& ec) {
    if (m_closing) return;
    if (ec) {
        Shutdown(nullptr, ec.message().c_str());
        return;
    }
    char* const buffer = m_server.ReadBuffer();
    for (int i = 0; i < kReadsPerTurn; ++i) {
        asio::error_code rec;
        const size_t n = m_socket.read_some(asio::buffer(buffer, Server::kReadBufferSize), rec);
        if (n) {
            try {
                if (!m_input->Feed(buffer, n)) {
                    Shutdown("a message longer than the limit");
                    return;
                }
            } catch (const std::bad_alloc&) {
                Shutdown("out of memory");
                return;
            }
            if (m_closing) return;
        }
        if (rec == asio::error::would_block || rec == asio::error::try_again) {
            WaitReadable();
            return;
        }
        if (rec == asio::error::interrupted) continue;
        if (rec) {
            if (rec == asio::error::eof) Shutdown(nullptr, "closed by client");
            else Shutdown(nullptr, rec.message().c_str());
            return;
        }
    }
    // Not drained yet: read on after the others had their turn.
    asio::post(m_socket.get_executor(), [self = shared_from_this()] { self->OnReadable(asio::error_code()); });
}

// Writes as much of the queue as the kernel takes now, many messages per
// system call; waits for room when it takes no more.
void Connection::Flush() {
    if (m_closing || m_waitingForRoom || m_writeFailed) return;
    sys::Piece pieces[kMaxGather];
    while (!m_queue.Empty()) {
        const size_t n = m_queue.Gather(pieces, kMaxGather);
        size_t w = 0;
        std::string why;
        const sys::SendStatus st = sys::SendGathered(m_socket.native_handle(), pieces, n, &w, &why);
        if (st == sys::SendStatus::kInterrupted) continue;
        if (st == sys::SendStatus::kWouldBlock) {
            m_waitingForRoom = true;
            m_socket.async_wait(tcp::socket::wait_write, [self = shared_from_this()](const asio::error_code& ec) {
                self->m_waitingForRoom = false;
                if (!ec) self->Flush();
            });
            return;
        }
        if (st == sys::SendStatus::kFailed) {
            // Reading goes on: what the client sent before it went away still counts.
            m_log.Line("conn %llu cannot be written to: %s", m_id, why.c_str());
            m_writeFailed = true;
            m_queue.Clear();
            return;
        }
        m_queue.Consumed(w);
    }
}

// why: a fault of the client's (logged as such); how: the end of an
// ordinary link; both null: the reason was logged already.
void Connection::Shutdown(const char* why, const char* how) {
    if (m_closed) return;
    m_closed = m_closing = true;
    if (why) m_log.Line("conn %llu disconnected: %s", m_id, why);
    else if (how) m_log.Line("conn %llu disconnected: %s", m_id, how);
    asio::error_code ignored;
    m_socket.shutdown(tcp::socket::shutdown_both, ignored);
    m_socket.close(ignored);
    m_queue.Clear();
    m_server.GetRouter().Close(m_session);
    m_session = nullptr;
    m_server.Closed(this);
}

}  // namespace lsrv
