#include "Control.h"

#include <deque>

#include "ControlPath.h"

// Windows has Unix sockets but no owner on them to check: no control socket there.
#if defined(ASIO_HAS_LOCAL_SOCKETS) && !defined(_WIN32)
#define TARN_CONTROL_SOCKET 1
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#endif

namespace lsrv {

#if defined(TARN_CONTROL_SOCKET)

using Local = asio::local::stream_protocol;

namespace {

constexpr auto kRequestTime = std::chrono::seconds(5);
constexpr size_t kRequestBytes = 256;

std::string Now() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    tm t;
    gmtime_r(&ts.tv_sec, &t);
    char stamp[40];
    const size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &t);
    std::snprintf(stamp + n, sizeof stamp - n, ".%03dZ", static_cast<int>(ts.tv_nsec / 1000000));
    return stamp;
}

// The folder already keeps others out; this keeps out whoever got in anyway.
bool PeerIsOwnUser(int fd) {
#ifdef SO_PEERCRED
    ucred cred{};
    socklen_t len = sizeof cred;
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::geteuid();
#else
    uid_t uid;
    gid_t gid;
    return getpeereid(fd, &uid, &gid) == 0 && uid == ::geteuid();
#endif
}

}  // namespace

struct Control::Impl {
    explicit Impl(asio::io_context& io) : acceptor(io), pause(io) {}
    Local::acceptor acceptor;
    asio::steady_timer pause;
    ino_t inode = 0;  // of the socket made, so that only it is removed
};

struct Control::Client : std::enable_shared_from_this<Client> {
    Client(Control& c, Local::socket s) : control(c), socket(std::move(s)), timer(c.m_io) {}
    Control& control;
    Local::socket socket;
    asio::steady_timer timer;
    std::string in;
    char buf[512];
    std::deque<std::string> out;
    size_t queued = 0;
    bool writing = false, closeAfter = false, monitor = false, json = true, closed = false, stopAfter = false;

    void Start() {
        timer.expires_after(kRequestTime);
        timer.async_wait([self = shared_from_this()](const asio::error_code& ec) {
            if (!ec && !self->monitor && !self->closeAfter) self->Close();
        });
        ReadRequest();
    }

    void ReadRequest() {
        socket.async_read_some(asio::buffer(buf), [self = shared_from_this()](const asio::error_code& ec, size_t n) {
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

    // A monitor sends nothing more: reading only tells when it has gone.
    void WatchEnd() {
        socket.async_read_some(asio::buffer(buf), [self = shared_from_this()](const asio::error_code& ec, size_t) {
            if (self->closed) return;
            if (ec) self->Close();
            else self->WatchEnd();
        });
    }

    void Send(std::string text, bool thenClose) {
        if (closed) return;
        closeAfter = closeAfter || thenClose;
        queued += text.size();
        out.push_back(std::move(text));
        if (!writing) Write();
    }

    void Write() {
        if (out.empty()) {
            writing = false;
            if (closeAfter) {
                asio::error_code ignored;
                socket.shutdown(Local::socket::shutdown_send, ignored);
                Close();
            }
            return;
        }
        writing = true;
        asio::async_write(socket, asio::buffer(out.front()),
                          [self = shared_from_this()](const asio::error_code& ec, size_t) {
                              if (self->closed) return;
                              self->queued -= self->out.front().size();
                              self->out.pop_front();
                              if (ec) self->Close();
                              else self->Write();
                          });
    }

    void Close() {
        if (closed) return;
        closed = true;
        asio::error_code ignored;
        timer.cancel();
        socket.close(ignored);
        out.clear();
        control.Forget(this);
        // A stop request's reply is out (or its requester gone): now stop.
        if (stopAfter) {
            stopAfter = false;
            control.m_commands.Stop();
        }
    }
};

Control::Control(asio::io_context& io, Log& log, std::function<StatusView()> status, std::function<void()> stop)
    : m_io(io), m_log(log), m_commands(log, std::move(status), std::move(stop)), m_impl(std::make_unique<Impl>(io)) {}

Control::~Control() {
    m_log.SetObserver(nullptr);
    asio::error_code ignored;
    m_impl->acceptor.close(ignored);
    const auto monitors = m_monitors;
    for (const auto& c : monitors) c->Close();
    struct stat st;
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
    a.open(Local(), ec);
    if (!ec) a.bind(Local::endpoint(path), ec);
    if (!ec && ::chmod(path.c_str(), 0600) != 0) ec = asio::error_code(errno, asio::system_category());
    if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
    struct stat st;
    if (!ec && ::lstat(path.c_str(), &st) != 0) ec = asio::error_code(errno, asio::system_category());
    if (ec) {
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
            std::make_shared<Client>(*this, std::move(s))->Start();
        } else {
            m_log.Line("control socket: refused a peer of another user");
        }
        Accept();
    });
}

void Control::Request(const std::shared_ptr<Client>& c, const std::string& line) {
    ControlCommands::Reply r = m_commands.Handle(line);
    if (r.monitor) {
        c->monitor = true;
        c->json = r.json;
        m_monitors.push_back(c);
        // Events are formatted only while someone watches: most are one per
        // message routed.
        m_log.SetObserver(this);
        const char kStart[] = "monitor started";
        c->Send(MonitorLine(Now(), kStart, sizeof kStart - 1, c->json), false);
        c->WatchEnd();
        return;
    }
    c->stopAfter = r.stopAfter;
    c->Send(std::move(r.text), true);
}

void Control::Event(const char* text, size_t len) {
    if (m_monitors.empty()) return;
    const std::string time = Now();
    const auto monitors = m_monitors;  // a slow one leaves the list
    for (const auto& c : monitors) {
        std::string line = MonitorLine(time, text, len, c->json);
        if (c->queued + line.size() > kMonitorQueueBytes) c->Close();
        else c->Send(std::move(line), false);
    }
}

void Control::Forget(Client* c) {
    for (auto it = m_monitors.begin(); it != m_monitors.end(); ++it)
        if (it->get() == c) {
            m_monitors.erase(it);
            if (m_monitors.empty()) m_log.SetObserver(nullptr);
            return;
        }
}

#else  // no control socket

struct Control::Impl {};
struct Control::Client {};

Control::Control(asio::io_context& io, Log& log, std::function<StatusView()> status, std::function<void()> stop)
    : m_io(io), m_log(log), m_commands(log, std::move(status), std::move(stop)) {}
Control::~Control() = default;
bool Control::Start(const std::string&, std::string* error) {
    if (error) *error = "no control socket on this platform";
    return false;
}
void Control::Event(const char*, size_t) {}
void Control::Accept() {}
void Control::Request(const std::shared_ptr<Client>&, const std::string&) {}
void Control::Forget(Client*) {}

#endif

}  // namespace lsrv
