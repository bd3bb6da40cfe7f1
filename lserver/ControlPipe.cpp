// The control endpoint on Windows: a named pipe that only this user can
// open (OwnerPipe.h), one instance per client, each one waiting for its
// client through the io_context's completion port. The requests are
// Control's, as over the Unix socket.
#include "Control.h"

#include "ControlSession.h"
#include "OwnerPipe.h"

#include <windows.h>

namespace lsrv {

using Pipe = asio::windows::stream_handle;

struct Control::Impl {
    explicit Impl(asio::io_context& io) : pause(io) {}
    asio::steady_timer pause;
    std::unique_ptr<Pipe> waiting;  // the instance that waits for the next client
    bool first = true;              // the next instance is the name's first
};

Control::Control(asio::io_context& io, Log& log, std::function<StatusView()> status, std::function<void()> stop)
    : m_io(io), m_log(log), m_status(std::move(status)), m_stop(std::move(stop)), m_impl(std::make_unique<Impl>(io)) {}

Control::~Control() {
    m_log.SetObserver(nullptr);
    asio::error_code ignored;
    if (m_impl->waiting) m_impl->waiting->close(ignored);
    m_impl->pause.cancel();
    const auto monitors = m_monitors;
    for (const auto& c : monitors) c->Close();
}

bool Control::Start(const std::string& name, std::string* error) {
    // A pipe that answers is another LServer's (of this user: nobody else
    // may open it); one left by an LServer that has gone is gone with it.
    bool absent = false;
    std::string ignored;
    if (void* probe = ownpipe::Open(name, 1000, &ignored, &absent)) {
        ownpipe::Close(probe);
        if (error) *error = "another LServer answers at " + name;
        return false;
    }
    void* h = ownpipe::Create(name, true, error);
    if (h == nullptr) return false;
    asio::error_code ec;
    m_impl->waiting = std::make_unique<Pipe>(m_io);
    m_impl->waiting->assign(h, ec);
    if (ec) {
        ownpipe::Close(h);
        m_impl->waiting.reset();
        if (error) *error = "cannot wait on the pipe " + name + ": " + ec.message();
        return false;
    }
    m_impl->first = false;
    m_path = name;
    Accept();
    return true;
}

void Control::Accept() {
    if (!m_impl->waiting) {
        std::string error;
        void* h = ownpipe::Create(m_path, false, &error);
        asio::error_code ec;
        if (h != nullptr) {
            m_impl->waiting = std::make_unique<Pipe>(m_io);
            m_impl->waiting->assign(h, ec);
            if (ec) {
                ownpipe::Close(h);
                m_impl->waiting.reset();
            }
        }
        if (!m_impl->waiting) {
            // Out of handles, say: try again shortly instead of spinning.
            m_log.Line("control pipe: %s", error.empty() ? ec.message().c_str() : error.c_str());
            m_impl->pause.expires_after(std::chrono::milliseconds(500));
            m_impl->pause.async_wait([this](const asio::error_code& e) {
                if (!e) Accept();
            });
            return;
        }
    }
    Pipe* pipe = m_impl->waiting.get();
    asio::windows::overlapped_ptr op(m_io, [this, pipe](const asio::error_code& ec, size_t) {
        // The instance may have been closed and replaced meanwhile.
        if (ec == asio::error::operation_aborted || m_impl->waiting.get() != pipe) return;
        std::unique_ptr<Pipe> connected = std::move(m_impl->waiting);
        if (!ec && ownpipe::ClientIsOwnUser(connected->native_handle())) {
            std::make_shared<StreamClient<Pipe>>(*this, std::move(*connected))->Start();
        } else {
            if (!ec) m_log.Line("control pipe: refused a client of another user");
            asio::error_code ignored;
            connected->close(ignored);
        }
        Accept();
    });
    const BOOL ok = ConnectNamedPipe(pipe->native_handle(), op.get());
    const DWORD e = GetLastError();
    if (!ok && e == ERROR_PIPE_CONNECTED) {
        op.complete(asio::error_code(), 0);  // a client came before the wait: no completion is queued
    } else if (!ok && e != ERROR_IO_PENDING) {
        op.complete(asio::error_code(static_cast<int>(e), asio::system_category()), 0);
    } else {
        op.release();
    }
}

}  // namespace lsrv
