/*
 * Answers one request line per connected client and streams log events to the clients that ask for
 * them. Accept hands each checked connection to a client, whose Start arms a deadline and reads up
 * to the first newline; Request then picks the reply, and Send queues it for Write. Close ends a
 * client: it takes the client out of m_monitors and runs a pending stop. Pending handlers hold a
 * shared_ptr to their client, as m_monitors does, so a client lasts while it has an operation
 * outstanding or is a monitor.
 */
#include "Control.h"

#include <cstdio>

#include "ControlPath.h"
#include "ControlSession.h"
#include "Sys.h"

// The Unix socket transport. Windows has Unix sockets but no owner on them
// to check: its transport is the named pipe of ControlPipe.cpp.
#if defined(ASIO_HAS_LOCAL_SOCKETS) && !defined(_WIN32)
#define TARN_CONTROL_SOCKET 1
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace lsrv {

namespace {

constexpr auto kRequestTime = std::chrono::seconds(5);
constexpr size_t kRequestBytes = 256;

std::string Now() {
    std::tm t;
    int millis = 0;
    sys::UtcNow(&t, &millis);
    char stamp[40];
    const size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &t);
    std::snprintf(stamp + n, sizeof stamp - n, ".%03dZ", millis);
    return stamp;
}

// Carriage returns count as blanks, so a line ended by CR LF parses like one ended by LF: "status
// text\r" gives "status" and "text". A blank line gives an empty vector.
std::vector<std::string> Words(const std::string& line) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
        size_t j = i;
        while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r') ++j;
        // Trailing blanks leave i and j both at the end; without the test an empty word would be
        // added.
        if (j > i) out.push_back(line.substr(i, j - i));
        i = j;
    }
    return out;
}

}  // namespace

// ---- one client, whatever carries it

void Control::Client::Start() {
    timer.expires_after(kRequestTime);
    // Cancelling cannot call back a handler already queued without error, hence the two flags: a
    // monitor, or a client whose last reply is on its way, is not cut off.
    timer.async_wait([self = shared_from_this()](const asio::error_code& ec) {
        if (!ec && !self->monitor && !self->closeAfter) self->Close();
    });
    ReadRequest();
}

void Control::Client::ReadRequest() {
    ReadSome(asio::buffer(buf), [self = shared_from_this()](const asio::error_code& ec, size_t n) {
        // Close may have run while this read was pending; its handler still arrives.
        if (self->closed) return;
        if (ec) {
            self->Close();
            return;
        }
        self->in.append(self->buf, n);
        const size_t nl = self->in.find('\n');
        if (nl != std::string::npos) {
            self->timer.cancel();
            self->control.Request(self, self->in.substr(0, nl));
        } else if (self->in.size() > kRequestBytes) {
            self->Send("error: request too long\n", true);
        } else {
            self->ReadRequest();
        }
    });
}

void Control::Client::WatchEnd() {
    ReadSome(asio::buffer(buf), [self = shared_from_this()](const asio::error_code& ec, size_t) {
        if (self->closed) return;
        if (ec) self->Close();
        else self->WatchEnd();
    });
}

void Control::Client::Send(std::string text, bool thenClose) {
    if (closed) return;
    // Once set it stays set, so a later Send with false cannot keep the client open.
    closeAfter = closeAfter || thenClose;
    queued += text.size();
    out.push_back(std::move(text));
    // While a write runs, its handler will find the new text in out, so two writes never mix on
    // the stream.
    if (!writing) Write();
}

void Control::Client::Write() {
    if (out.empty()) {
        writing = false;
        if (closeAfter) {
            EndSend();
            Close();
        }
        return;
    }
    writing = true;
    // The buffer points into the front string, which must stay in place until the handler runs;
    // adding at the deque's back does not move it.
    WriteAll(asio::buffer(out.front()), [self = shared_from_this()](const asio::error_code& ec, size_t) {
        // Close has emptied out by then, so front() below would have no element.
        if (self->closed) return;
        self->queued -= self->out.front().size();
        self->out.pop_front();
        if (ec) self->Close();
        else self->Write();
    });
}

// The caller must hold a shared_ptr, since Forget may drop the list's own. A second call does
// nothing.
void Control::Client::Close() {
    if (closed) return;
    closed = true;
    timer.cancel();
    CloseStream();
    out.clear();
    control.Forget(this);
    // A stop request's reply is out (or its requester gone): now stop.
    if (stopAfter && control.m_stop) {
        stopAfter = false;
        control.m_stop();
    }
}

// ---- the requests

void Control::Request(const std::shared_ptr<Client>& c, const std::string& line) {
    const std::vector<std::string> w = Words(line);
    const std::string verb = w.empty() ? std::string() : w[0];
    const std::string form = w.size() > 1 ? w[1] : std::string("json");
    // "status" alone means "status json"; "status xml" and "status json now" both make this false
    // and end in the error reply.
    const bool formOk = w.size() <= 2 && (form == "json" || form == "text");
    if (verb == "status" && formOk) {
        const StatusView v = m_status();
        c->Send(form == "text" ? StatusText(v) : StatusJson(v), true);
    } else if (verb == "monitor" && formOk) {
        c->monitor = true;
        c->json = form == "json";
        m_monitors.push_back(c);
        // Events are formatted only while someone watches: most are one per
        // message routed.
        m_log.SetObserver(this);
        const char kStart[] = "monitor started";
        // The array is 16 bytes with its ending zero, so 15 are passed. The line goes to this
        // client alone, not through the log.
        c->Send(MonitorLine(Now(), kStart, sizeof kStart - 1, c->json), false);
        c->WatchEnd();
    } else if (verb == "verbose" && w.size() == 2 && (w[1] == "on" || w[1] == "off")) {
        const bool on = w[1] == "on";
        m_log.SetVerbose(on);
        m_log.Line("verbose log %s (through the control socket)", on ? "on" : "off");
        c->Send("verbose " + w[1] + "\n", true);
    } else if (verb == "stop" && w.size() == 1 && m_stop) {
        // Without a stop function this branch is not taken, and "stop" gets the error reply below.
        m_log.Line("stop requested through the control socket");
        c->stopAfter = true;
        c->Send("stopping " + std::to_string(m_status().pid) + "\n", true);
    } else {
        c->Send("error: not a request: \"" + line.substr(0, 64) +
                    "\" (status [json|text], monitor [json|text], verbose on|off, stop)\n",
                true);
    }
}

void Control::Event(const char* text, size_t len) {
    if (m_monitors.empty()) return;
    const std::string time = Now();
    const auto monitors = m_monitors;  // a slow one leaves the list
    for (const auto& c : monitors) {
        std::string line = MonitorLine(time, text, len, c->json);
        // queued includes the text being written. With 1048500 bytes queued, a line of 76 just
        // fits the limit of 1048576, and one of 77 closes the monitor.
        if (c->queued + line.size() > kMonitorQueueBytes) c->Close();
        else c->Send(std::move(line), false);
    }
}

// Clients that are not monitors come here too and match nothing. Erasing may drop the last
// reference to c, so c is not used after it.
void Control::Forget(Client* c) {
    for (auto it = m_monitors.begin(); it != m_monitors.end(); ++it)
        if (it->get() == c) {
            m_monitors.erase(it);
            if (m_monitors.empty()) m_log.SetObserver(nullptr);
            return;
        }
}

#if defined(TARN_CONTROL_SOCKET)

// ---- the Unix socket

using Local = asio::local::stream_protocol;

namespace {

// The folder already keeps others out; this keeps out whoever got in anyway.
bool PeerIsOwnUser(int fd) {
#ifdef SO_PEERCRED
    ucred cred{};
    socklen_t len = sizeof cred;
    // A failed query counts as a stranger, so the peer is refused.
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::geteuid();
#else
    uid_t uid;
    gid_t gid;
    return getpeereid(fd, &uid, &gid) == 0 && uid == ::geteuid();
#endif
}

struct SocketClient : StreamClient<Local::socket> {
    using StreamClient::StreamClient;
    void EndSend() override {
        asio::error_code ignored;
        stream.shutdown(Local::socket::shutdown_send, ignored);
    }
};

}  // namespace

struct Control::Impl {
    explicit Impl(asio::io_context& io) : acceptor(io), pause(io) {}
    Local::acceptor acceptor;
    asio::steady_timer pause;
    ino_t inode = 0;  // of the socket made, so that only it is removed
};

Control::Control(asio::io_context& io, Log& log, std::function<StatusView()> status, std::function<void()> stop)
    : m_io(io), m_log(log), m_status(std::move(status)), m_stop(std::move(stop)), m_impl(std::make_unique<Impl>(io)) {}

Control::~Control() {
    // Done first, so that nothing logged from here on reaches a Control that is being destroyed.
    m_log.SetObserver(nullptr);
    asio::error_code ignored;
    m_impl->acceptor.close(ignored);
    // A copy, because Close erases from m_monitors through Forget while the loop runs.
    const auto monitors = m_monitors;
    for (const auto& c : monitors) c->Close();
    struct stat st;
    // m_path is empty unless Start succeeded, and the inode test spares a socket that another
    // process has since put at the same path.
    if (!m_path.empty() && ::lstat(m_path.c_str(), &st) == 0 && st.st_ino == m_impl->inode) ::unlink(m_path.c_str());
}

bool Control::Start(const std::string& path, std::string* error) {
    if (!control::PrivateFolder(path, true, error)) return false;
    asio::error_code ec;
    {
        // A socket that answers is another LServer's; one that does not is
        // left from an LServer that has gone.
        Local::socket probe(m_io);
        probe.connect(Local::endpoint(path), ec);
        if (!ec) {
            if (error) *error = "another LServer answers at " + path;
            return false;
        }
    }
    ::unlink(path.c_str());
    Local::acceptor& a = m_impl->acceptor;
    // ec still holds the probe's failed connect; open overwrites it, and each later step runs only
    // if those before it succeeded.
    a.open(Local(), ec);
    if (!ec) a.bind(Local::endpoint(path), ec);
    // Comes before listen because no peer can connect until then, so the mode is already narrowed
    // for the first one.
    if (!ec && ::chmod(path.c_str(), 0600) != 0) ec = asio::error_code(errno, asio::system_category());
    if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
    struct stat st;
    if (!ec && ::lstat(path.c_str(), &st) != 0) ec = asio::error_code(errno, asio::system_category());
    if (ec) {
        // The message is built before close overwrites ec.
        if (error) *error = "cannot listen at " + path + ": " + ec.message();
        a.close(ec);
        return false;
    }
    m_impl->inode = st.st_ino;
    m_path = path;
    Accept();
    return true;
}

void Control::Accept() {
    m_impl->acceptor.async_accept([this](const asio::error_code& ec, Local::socket s) {
        // The destructor closes the acceptor, so this Control may be gone by now and must not be
        // touched.
        if (ec == asio::error::operation_aborted) return;
        if (ec) {
            // Out of descriptors, say: try again shortly instead of spinning.
            m_impl->pause.expires_after(std::chrono::milliseconds(100));
            m_impl->pause.async_wait([this](const asio::error_code& e) {
                if (!e) Accept();
            });
            return;
        }
        if (PeerIsOwnUser(s.native_handle())) {
            // Nothing here keeps the client: the timer and read handlers that Start sets up hold
            // it.
            std::make_shared<SocketClient>(*this, std::move(s))->Start();
        } else {
            m_log.Line("control socket: refused a peer of another user");
        }
        Accept();
    });
}

#elif !defined(_WIN32)

// ---- no transport on this platform

struct Control::Impl {};

Control::Control(asio::io_context& io, Log& log, std::function<StatusView()> status, std::function<void()> stop)
    : m_io(io), m_log(log), m_status(std::move(status)), m_stop(std::move(stop)) {}
// Defaulted here, where Impl is complete, because unique_ptr needs that to delete it.
Control::~Control() = default;
bool Control::Start(const std::string&, std::string* error) {
    if (error) *error = "no control socket on this platform";
    return false;
}
void Control::Accept() {}

#endif

}  // namespace lsrv
