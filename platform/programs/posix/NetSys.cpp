/*
 * Network side of the program on POSIX: descriptor limits, gathered sends, interface addresses,
 * listener options and stop signals. SendGathered makes one system call per invocation and leaves
 * looping and resuming to its caller. DescriptorReserve keeps /dev/null open as a spare slot,
 * which CloseOneWaiting frees and takes back when accepts fail. StopRequests waits on a signal set
 * tied to the io_context, so its callback runs on a thread that runs that context.
 */
#include "NetSys.h"

#include <fcntl.h>
#include <ifaddrs.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace sys {

// A failed setrlimit is not reported; DescriptorLimit shows what limit holds afterwards.
void RaiseDescriptorLimit() {
    rlimit l{};
    if (getrlimit(RLIMIT_NOFILE, &l) == 0 && l.rlim_cur < l.rlim_max) {
        l.rlim_cur = l.rlim_max;
        setrlimit(RLIMIT_NOFILE, &l);
    }
}

unsigned long long DescriptorLimit() {
    rlimit l{};
    return getrlimit(RLIMIT_NOFILE, &l) == 0 ? static_cast<unsigned long long>(l.rlim_cur) : 0;
}

bool OutOfDescriptors(const asio::error_code& ec) {
    // Two tables can be full: the process's own (no_descriptors, which is EMFILE) or the whole
    // system's (ENFILE).
    return ec == asio::error::no_descriptors || ec.value() == ENFILE;
}

DescriptorReserve::DescriptorReserve() : m_handle(::open("/dev/null", O_RDONLY | O_CLOEXEC)) {}

DescriptorReserve::~DescriptorReserve() {
    if (m_handle >= 0) ::close(static_cast<int>(m_handle));
}

bool DescriptorReserve::CloseOneWaiting(asio::ip::tcp::acceptor& acceptor) {
    // An earlier call may have failed to take the reserve back, so it is tried again here.
    if (m_handle < 0) m_handle = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (m_handle < 0) return false;
    ::close(static_cast<int>(m_handle));
    const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) ::close(fd);
    // The accepted connection is closed first, so that its slot is free for the reserve.
    m_handle = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    return fd >= 0 && m_handle >= 0;
}

SendStatus SendGathered(asio::ip::tcp::socket::native_handle_type socket, const Piece* pieces, size_t count,
                        size_t* sent, std::string* error) {
    // Pieces past the limit are left out, which the caller sees as a short write: of 1500 pieces
    // the first 1024 are offered, and *sent counts their bytes alone.
    constexpr size_t kMax = 1024;  // IOV_MAX
    iovec iov[kMax];
    if (count > kMax) count = kMax;
    for (size_t i = 0; i < count; ++i) {
        iov[i].iov_base = const_cast<char*>(pieces[i].data);
        iov[i].iov_len = pieces[i].size;
    }
    msghdr mh{};
    mh.msg_iov = iov;
    mh.msg_iovlen = count;
    // sendmsg takes flags where writev has none: a vanished peer gives EPIPE instead of a signal,
    // and the call does not block even on a blocking socket.
    const ssize_t w = ::sendmsg(socket, &mh, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w >= 0) {
        *sent = static_cast<size_t>(w);
        return SendStatus::kSent;
    }
    if (errno == EINTR) return SendStatus::kInterrupted;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return SendStatus::kWouldBlock;
    if (error) *error = std::strerror(errno);
    return SendStatus::kFailed;
}

std::vector<asio::ip::address> InterfaceAddresses() {
    std::vector<asio::ip::address> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        // An interface without an address is listed with a null pointer.
        if (!i->ifa_addr) continue;
        if (i->ifa_addr->sa_family == AF_INET) {
            auto* sin = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
            out.push_back(asio::ip::address_v4(ntohl(sin->sin_addr.s_addr)));
        } else if (i->ifa_addr->sa_family == AF_INET6) {
            auto* sin6 = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
            asio::ip::address_v6::bytes_type b;
            std::memcpy(b.data(), &sin6->sin6_addr, b.size());
            out.push_back(asio::ip::address_v6(b));
        }
    }
    freeifaddrs(list);
    return out;
}

void PrepareListener(asio::ip::tcp::acceptor& acceptor, asio::error_code& ec) {
    // Without it a restart fails while the last LServer's connections linger
    // in TIME_WAIT; a second listener is still refused.
    acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
}

void IgnoreBrokenPipe() { std::signal(SIGPIPE, SIG_IGN); }

struct StopRequests::Impl {
    explicit Impl(asio::io_context& io) : signals(io, SIGINT, SIGTERM) {}
    asio::signal_set signals;
};

StopRequests::StopRequests(asio::io_context& io, std::function<void(const std::string&)> onStop)
    : m_impl(std::make_shared<Impl>(io)) {
    m_impl->signals.async_wait([onStop = std::move(onStop)](const asio::error_code& ec, int sig) {
        // Destroying the signal set cancels the wait and queues this handler with an error, which
        // must not count as a stop. The wait is not renewed, so a second signal does not call
        // onStop again.
        if (!ec) onStop("signal " + std::to_string(sig));
    });
}

StopRequests::~StopRequests() = default;

}  // namespace sys
