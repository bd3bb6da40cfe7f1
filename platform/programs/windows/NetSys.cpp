#include "NetSys.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

namespace sys {

// Windows has no per-process descriptor table to fill: sockets run out with
// memory, and accept reports it as such.
void RaiseDescriptorLimit() {}
unsigned long long DescriptorLimit() { return 0; }
bool OutOfDescriptors(const asio::error_code& ec) { return ec == asio::error::no_descriptors; }
DescriptorReserve::DescriptorReserve() {}
DescriptorReserve::~DescriptorReserve() {}
bool DescriptorReserve::CloseOneWaiting(asio::ip::tcp::acceptor& acceptor) {
    const SOCKET s = ::accept(acceptor.native_handle(), nullptr, nullptr);
    if (s == INVALID_SOCKET) return false;
    ::closesocket(s);
    return true;
}

SendStatus SendGathered(asio::ip::tcp::socket::native_handle_type socket, const Piece* pieces, size_t count,
                        size_t* sent, std::string* error) {
    constexpr size_t kMax = 1024;
    WSABUF bufs[kMax];
    if (count > kMax) count = kMax;
    for (size_t i = 0; i < count; ++i) {
        bufs[i].buf = const_cast<char*>(pieces[i].data);
        bufs[i].len = static_cast<ULONG>(pieces[i].size);
    }
    DWORD n = 0;
    if (WSASend(socket, bufs, static_cast<DWORD>(count), &n, 0, nullptr, nullptr) == 0) {
        *sent = n;
        return SendStatus::kSent;
    }
    const int e = WSAGetLastError();
    if (e == WSAEINTR) return SendStatus::kInterrupted;
    if (e == WSAEWOULDBLOCK) return SendStatus::kWouldBlock;
    if (error) *error = asio::error_code(e, asio::system_category()).message();
    return SendStatus::kFailed;
}

std::vector<asio::ip::address> InterfaceAddresses() {
    std::vector<asio::ip::address> out;
    const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    ULONG size = 16 * 1024;
    std::vector<unsigned char> buf;
    ULONG rc = ERROR_BUFFER_OVERFLOW;
    for (int i = 0; i < 3 && rc == ERROR_BUFFER_OVERFLOW; ++i) {
        buf.resize(size);
        rc = GetAdaptersAddresses(AF_UNSPEC, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
    }
    if (rc != NO_ERROR) return out;
    for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
        for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
            const sockaddr* sa = u->Address.lpSockaddr;
            if (!sa) continue;
            if (sa->sa_family == AF_INET) {
                auto* sin = reinterpret_cast<const sockaddr_in*>(sa);
                out.push_back(asio::ip::address_v4(ntohl(sin->sin_addr.s_addr)));
            } else if (sa->sa_family == AF_INET6) {
                auto* sin6 = reinterpret_cast<const sockaddr_in6*>(sa);
                asio::ip::address_v6::bytes_type b;
                std::memcpy(b.data(), &sin6->sin6_addr, b.size());
                out.push_back(asio::ip::address_v6(b));
            }
        }
    }
    return out;
}

void PrepareListener(asio::ip::tcp::acceptor& acceptor, asio::error_code& ec) {
    // Windows lets SO_REUSEADDR take over a port someone listens on; the
    // exclusive option makes a second LServer see the port as taken.
    // Rebinding after an exit needs nothing there.
    using Exclusive = asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
    acceptor.set_option(Exclusive(true), ec);
}

void IgnoreBrokenPipe() {}

// The console control handler runs on a thread of its own; it posts the
// stop to the io thread. For a close, log-off or shutdown the system ends
// the process once the handler returns, so it waits (bounded) until the
// program has finished.
struct StopRequests::Impl {
    asio::io_context* io = nullptr;
    std::function<void(const std::string&)> onStop;
    std::mutex lock;
    std::condition_variable cv;
    bool asked = false;
    bool done = false;
};

namespace {

std::mutex g_lock;
std::shared_ptr<StopRequests::Impl> g_current;

BOOL WINAPI OnConsoleEvent(DWORD event) {
    std::shared_ptr<StopRequests::Impl> impl;
    {
        std::lock_guard<std::mutex> g(g_lock);
        impl = g_current;
    }
    if (!impl) return FALSE;
    {
        std::lock_guard<std::mutex> l(impl->lock);
        if (!impl->asked) {
            impl->asked = true;
            asio::post(*impl->io, [impl, event] { impl->onStop("console event " + std::to_string(event)); });
        }
    }
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
        std::unique_lock<std::mutex> l(impl->lock);
        impl->cv.wait_for(l, std::chrono::seconds(4), [impl] { return impl->done; });
    }
    return TRUE;
}

}  // namespace

StopRequests::StopRequests(asio::io_context& io, std::function<void(const std::string&)> onStop)
    : m_impl(std::make_shared<Impl>()) {
    m_impl->io = &io;
    m_impl->onStop = std::move(onStop);
    std::lock_guard<std::mutex> g(g_lock);
    g_current = m_impl;
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

StopRequests::~StopRequests() {
    {
        std::lock_guard<std::mutex> l(m_impl->lock);
        m_impl->done = true;
    }
    m_impl->cv.notify_all();
    SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
    std::lock_guard<std::mutex> g(g_lock);
    g_current.reset();
}

}  // namespace sys
