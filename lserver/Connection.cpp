#include "Connection.h"

#include <algorithm>
#include <cstdio>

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
// Input goes to the router in slices of this, so that a pause takes effect
// within one slice of the message that caused it.
constexpr size_t kSlice = 32 * 1024;

Connection::Clock::duration Seconds(double s) {
    return std::chrono::duration_cast<Connection::Clock::duration>(std::chrono::duration<double>(s));
}

}  // namespace

Connection::Connection(Server& server, tcp::socket socket)
    : m_server(server), m_log(server.GetLog()), m_limits(server.GetLimits()), m_socket(std::move(socket)),
      m_frameTimer(m_socket.get_executor()), m_outlet(std::make_shared<Outlet>(m_limits)),
      m_stallTimer(m_socket.get_executor()), m_holdTimer(m_socket.get_executor()) {}

Connection::~Connection() = default;

void Connection::Start(const std::string& peer) {
    m_session = m_server.GetRouter().Open(this);
    m_id = static_cast<unsigned long long>(m_session->id);
    m_session->address = peer;
    m_server.Opened(shared_from_this(), m_session->id);
    m_input = std::make_unique<SessionInput>(m_server.GetRouter(), m_session, m_log, m_limits.messageBytes);
    m_input->SetAdmission([this](size_t bytes) { return m_server.Admit(m_id, &m_share, bytes); });
    m_log.Line("conn %llu connected from %s", m_id, peer.c_str());
    m_lastInput = Clock::now();
    asio::error_code ec;
    m_socket.set_option(tcp::no_delay(true), ec);
    m_socket.non_blocking(true, ec);
    if (ec) {
        Shutdown(nullptr, ec.message().c_str());
        return;
    }
    m_writer = m_server.WriterFor(m_session->id);
    m_reading = true;
    ReadAsync();
}

void Connection::Deliver(const Bytes& bytes, size_t messages) {
    if (m_closing) return;
    const Outlet::Queued q = m_outlet->Push(bytes, messages);
    if (q.pushed) m_server.Counters().Add(m_server.Counters().deliveries, messages);
    Queued(q);
    if (!m_closing && q.holdingBack && !m_holdTimed) ArmHoldTimer();
}

void Connection::BeginStream(uint64_t stream) {
    if (m_closing) return;
    m_stream = stream;
    m_server.Counters().Add(m_server.Counters().deliveries);
    m_outlet->BeginStream();
}

void Connection::StreamFrame(const Bytes* pieces, size_t n, bool last) {
    if (m_closing) return;
    const Outlet::Queued q = m_outlet->PushStreamFrame(pieces, n, last);
    if (last) {
        m_stream = 0;
        if (m_holdTimed) {
            m_holdTimed = false;
            m_holdTimer.cancel();
        }
    }
    Queued(q);
    // The end of the message goes out now, not after the LServer has
    // parsed all of it.
    if (last && !m_closing) FlushNow(kHere);
}

// Messages for this client wait behind a long one that is passed on while
// it arrives; if it arrives slowly they must not wait long: the stream is
// then ended here and its message comes whole once complete.
void Connection::ArmHoldTimer() {
    m_holdTimed = true;
    m_holdTimer.expires_after(Seconds(m_limits.streamWaitSeconds));
    m_holdTimer.async_wait([self = shared_from_this(), stream = m_stream](const asio::error_code& ec) {
        if (ec || self->m_closing || !self->m_holdTimed || self->m_stream != stream) return;
        self->m_holdTimed = false;
        self->m_server.GetRouter().AbortStream(stream);
    });
}

void Connection::Queued(const Outlet::Queued& q) {
    if (!q.pushed) {
        const size_t messages = m_outlet->Messages(), bytes = m_outlet->Bytes();
        m_log.Line("conn %llu disconnected: too slow, %zu messages (%zu bytes) queued", m_id, messages, bytes);
        // Not from here: the router is iterating over its sessions.
        m_closing = true;
        m_input->Stop();  // the rest of what is being read is not acted on
        asio::post(m_socket.get_executor(), [self = shared_from_this()] { self->Shutdown(nullptr); });
        return;
    }
    if (q.full) {
        if (q.becameFull) ArmStallTimer(Seconds(m_limits.stallSeconds));
        // The sender of this message (a client of ours; the network cannot be held back).
        if (Connection* sender = m_server.Feeding()) m_server.Hold(m_session->id, sender);
    }
    if (!m_flushPosted) {
        // One gathered write per receiver for everything a pass over the
        // ready sockets delivers, at its end.
        m_flushPosted = true;
        m_server.FlushAtPassEnd(shared_from_this());
    }
}

// Waiting for input is an asynchronous read into the connection's own small
// buffer rather than a wait: asio re-registers the descriptor with epoll for
// every wait, but queues a read without a system call once its last read
// came back short. So a small message costs one epoll_wait, one read and
// one write in all. What fills the small buffer is read on from the
// server's large one.
void Connection::ReadAsync() {
    m_socket.async_read_some(asio::buffer(m_small, sizeof m_small),
                             [self = shared_from_this()](const asio::error_code& ec, size_t n) {
                                 self->OnSmallRead(ec, n);
                             });
}

void Connection::OnSmallRead(const asio::error_code& ec, size_t n) {
    if (m_closing) return;
    if (ec) {
        if (ec == asio::error::eof) Shutdown(nullptr, "closed by client");
        else Shutdown(nullptr, ec.message().c_str());
        return;
    }
    m_server.Counters().Add(m_server.Counters().reads);
    if (Take(m_small, n)) ReadTurn(asio::error_code(), n < sizeof m_small);
}

void Connection::OnReadable(const asio::error_code& ec) { ReadTurn(ec, false); }

// drained: the last read took all there was.
void Connection::ReadTurn(const asio::error_code& ec, bool drained) {
    if (m_closing) return;
    if (ec) {
        Shutdown(nullptr, ec.message().c_str());
        return;
    }
    if (!m_stash.empty() && !Paused()) {
        // What was read when the pause began goes first, in its order.
        std::string stash;
        stash.swap(m_stash);
        if (!Take(stash.data(), stash.size())) return;
    }
    char* const buffer = m_server.ReadBuffer();
    for (int i = 0; i <= kReadsPerTurn; ++i) {
        if (Paused() || !m_stash.empty()) {
            // Nothing read while paused: what the client sends waits in the
            // kernel, and its blocking sends slow it down.
            m_reading = false;
            return;
        }
        if (drained) {
            ReadAsync();
            return;
        }
        if (i == kReadsPerTurn) break;
        asio::error_code rec;
        const size_t n = m_socket.read_some(asio::buffer(buffer, Server::kReadBufferSize), rec);
        m_server.Counters().Add(m_server.Counters().reads);
        if (n && !Take(buffer, n)) return;
        if (m_input->Stream()) m_server.FlushPending(m_input->StreamTotal() > Server::kReadBufferSize);
        if (rec == asio::error::would_block || rec == asio::error::try_again) {
            if (Paused()) {
                m_reading = false;  // Resume reads again
                return;
            }
            ReadAsync();
            return;
        }
        if (rec == asio::error::interrupted) continue;
        if (rec) {
            if (rec == asio::error::eof) Shutdown(nullptr, "closed by client");
            else Shutdown(nullptr, rec.message().c_str());
            return;
        }
        drained = n < Server::kReadBufferSize;
    }
    // Not drained yet: read on after the others had their turn.
    asio::post(m_socket.get_executor(), [self = shared_from_this()] { self->OnReadable(asio::error_code()); });
}

bool Connection::Take(const char* p, size_t n) {
    while (n) {
        // A long message goes on only while none of its receivers is full:
        // it would land there whole, past what flow control lets a queue
        // take, however many of them are under way at once.
        if (m_input->Charge() && !Paused())
            if (const Session* full = m_server.GetRouter().FullReceiver(m_session)) m_server.Hold(full->id, this);
        if (Paused()) {
            m_stash.append(p, n);
            return true;
        }
        const size_t k = std::min(n, kSlice);
        if (!FeedInput([&] { return m_input->Feed(p, k); })) return false;
        p += k;
        n -= k;
    }
    return true;
}

template <class F>
bool Connection::FeedInput(F feed) {
    bool ok = false;
    m_server.SetFeeding(this);
    try {
        ok = feed();
    } catch (const std::bad_alloc&) {
        m_server.SetFeeding(nullptr);
        Shutdown("out of memory");
        return false;
    }
    m_server.SetFeeding(nullptr);
    if (!ok) {
        Shutdown("a message longer than the limit");
        return false;
    }
    if (m_closing) return false;
    // A long message that the budget has no room for yet: the rest of the
    // connection waits unread.
    if (m_input->Waiting()) m_admitWait = true;
    m_lastInput = Clock::now();
    AfterFeed();
    return !m_closing;
}

void Connection::AdmitNow(size_t bytes) {
    m_share = bytes;  // the server counted it
    asio::post(m_socket.get_executor(), [self = shared_from_this()] {
        if (self->m_closing || !self->m_admitWait) return;
        self->m_admitWait = false;
        if (!self->FeedInput([&] { return self->m_input->Admitted(); })) return;
        if (self->m_reading || self->Paused()) return;
        self->m_reading = true;
        self->Restarted();
        self->OnReadable(asio::error_code());
    });
}

void Connection::AfterFeed() {
    const size_t faults = m_log.FaultsOf(m_id);
    if (faults >= m_limits.faultLimit) {
        char why[96];
        std::snprintf(why, sizeof why, "%zu faulty frames or messages", faults);
        Shutdown(why);
        return;
    }
    m_server.SetShare(&m_share, m_input->Charge());
    if (!m_input->MidFrame()) {
        if (m_frameTimed) {
            m_frameTimed = false;
            m_frameTimer.cancel();
        }
    } else if (!m_frameTimed || m_frameTimedAt != m_input->Frames()) {
        ArmFrameTimer();
    }
}

void Connection::ArmFrameTimer() {
    m_frameTimed = true;
    m_frameTimedAt = m_input->Frames();
    m_frameTimer.expires_after(Seconds(m_limits.frameSeconds));
    m_frameTimer.async_wait([self = shared_from_this(), at = m_frameTimedAt](const asio::error_code& ec) {
        if (ec || self->m_closing || !self->m_frameTimed || self->m_frameTimedAt != at) return;
        if (self->Paused()) {
            // Not the client's delay: we are not reading. Its time starts again.
            self->ArmFrameTimer();
            return;
        }
        char why[96];
        std::snprintf(why, sizeof why, "a frame not completed within %g s", self->m_limits.frameSeconds);
        self->Shutdown(why);
    });
}

void Connection::Resume() {
    asio::post(m_socket.get_executor(), [self = shared_from_this()] {
        if (self->m_closing || self->m_reading || self->Paused()) return;
        self->m_reading = true;
        self->Restarted();
        self->OnReadable(asio::error_code());
    });
}

// Reading goes on after the LServer held it: the client's time for its
// frame, and since its last input, starts now.
void Connection::Restarted() {
    m_lastInput = Clock::now();
    if (m_frameTimed) ArmFrameTimer();
}

void Connection::ArmStallTimer(Clock::duration after) {
    m_stallTimer.expires_after(after);
    m_stallTimer.async_wait([self = shared_from_this()](const asio::error_code& ec) {
        if (!ec) self->OnStallTimer();
    });
}

void Connection::OnStallTimer() {
    if (m_closing) return;
    const Clock::duration stall = Seconds(m_limits.stallSeconds);
    Clock::time_point since;
    if (!m_outlet->StalledSince(&since)) return;
    const size_t messages = m_outlet->Messages(), bytes = m_outlet->Bytes();
    const Clock::time_point now = Clock::now();
    if (now - since < stall) {
        ArmStallTimer(since + stall - now);
        return;
    }
    m_log.Line("conn %llu disconnected: took nothing for %g s with a full queue; %zu messages (%zu bytes) not "
               "delivered",
               m_id, m_limits.stallSeconds, messages, bytes);
    Shutdown(nullptr);
}

void Connection::FlushNow(size_t inlineBelow, size_t cap) {
    m_flushPosted = false;
    bool shortBacklog = false;
    if (m_closing || !m_outlet->Begin(inlineBelow, &shortBacklog)) return;
    CoreCounters& counters = m_server.Counters();
    if (shortBacklog || !m_writer) {
        AfterWrite(m_outlet->Write(m_socket.native_handle(), cap, &counters.writes));
        return;
    }
    counters.Add(counters.handoffs);
    // The writer touches the outlet only; the connection (kept alive, so
    // that its socket stays open until the write ends) hears of the end
    // on its own thread.
    asio::post(*m_writer, [outlet = m_outlet, socket = m_socket.native_handle(), writes = &counters.writes,
                           home = m_socket.get_executor(), self = shared_from_this()]() mutable {
        Outlet::Written w = outlet->Write(socket, kNoCap, writes);
        asio::post(home, [self = std::move(self), w = std::move(w)] { self->AfterWrite(w); });
    });
}

void Connection::AfterWrite(const Outlet::Written& w) {
    if (w.drained) m_server.Release(m_id);
    if (w.closeNow) {
        asio::error_code ignored;
        m_socket.close(ignored);
        return;
    }
    switch (w.end) {
    case Outlet::Written::kDone:
        break;
    case Outlet::Written::kCapped:
        // The rest goes at the next pass, after the other connections had theirs.
        if (!m_closing && !m_flushPosted) {
            m_flushPosted = true;
            m_server.FlushAtPassEnd(shared_from_this());
        }
        break;
    case Outlet::Written::kWouldBlock:
        WaitForRoom();
        break;
    case Outlet::Written::kFailed:
        // Reading goes on: what the client sent before it went away still counts.
        if (!m_closing) m_log.Line("conn %llu cannot be written to: %s", m_id, w.why.c_str());
        break;
    }
}

void Connection::WaitForRoom() {
    if (m_closing) return;
    m_socket.async_wait(tcp::socket::wait_write, [self = shared_from_this()](const asio::error_code& ec) {
        self->m_outlet->RoomCame();
        if (!ec) self->FlushNow(kOnWriter, Server::kPassWriteBytes);
    });
}

// why: a fault of the client's (logged as such); how: the end of an
// ordinary link; both null: the reason was logged already.
void Connection::Shutdown(const char* why, const char* how) {
    if (m_closed) return;
    m_closed = m_closing = true;
    if (why) m_log.Line("conn %llu disconnected: %s", m_id, why);
    else if (how) m_log.Line("conn %llu disconnected: %s", m_id, how);
    m_log.EndConn(m_id);
    asio::error_code ignored;
    m_frameTimer.cancel();
    m_stallTimer.cancel();
    m_holdTimer.cancel();
    m_socket.shutdown(tcp::socket::shutdown_both, ignored);
    // While a writer still sends on the socket, the end of its write closes it.
    if (m_outlet->Close()) m_socket.close(ignored);
    m_stash.clear();
    m_stash.shrink_to_fit();
    m_server.SetShare(&m_share, 0);
    const uint64_t id = m_session->id;
    m_server.GetRouter().Close(m_session);
    m_session = nullptr;
    m_server.Closed(this, id);
}

}  // namespace lsrv
