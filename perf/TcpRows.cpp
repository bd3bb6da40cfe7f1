// The ceiling for the long messages: the same bytes over one loopback TCP
// connection, no framing, no server in between.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

#include "Proc.h"
#include "Rows.h"

namespace perf {

namespace {

// One loopback connection on the address, no socket options: *tx its
// connecting end, *rx the accepted one. Else a note why not.
const char* Connected(const std::string& address, int* tx, int* rx) {
    int lsock = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    socklen_t len = sizeof a;
    if (::bind(lsock, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lsock, 1) != 0 ||
        ::getsockname(lsock, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(lsock);
        return "cannot listen";
    }
    *tx = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(*tx, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(*tx);
        ::close(lsock);
        return "cannot connect";
    }
    *rx = ::accept(lsock, nullptr, nullptr);
    ::close(lsock);
    if (*rx < 0) {
        ::close(*tx);
        return "cannot accept";
    }
    return nullptr;
}

}  // namespace

ThroughputResult RawTcp(const std::string& address, size_t bytes, int count) {
    ThroughputResult r;
    int tx = -1, rx = -1;
    if (const char* why = Connected(address, &tx, &rx)) {
        r.note = why;
        return r;
    }

    std::vector<char> out(bytes, 'a');
    // The reader counts whole transfers; the writer starts the next one
    // only when the last one is in, as the message rows do.
    std::atomic<int> transfers{0};
    std::vector<Clock::time_point> done(static_cast<size_t>(count));
    std::atomic<bool> broken{false};
    std::thread reader([&] {
        std::vector<char> buf(256 * 1024);  // as large as the LServer's read buffer
        size_t got = 0;
        while (transfers.load() < count) {
            ssize_t n = ::recv(rx, buf.data(), std::min(buf.size(), bytes - got), 0);
            if (n <= 0) {
                broken.store(true);
                break;
            }
            got += static_cast<size_t>(n);
            if (got == bytes) {
                done[static_cast<size_t>(transfers.load())] = Clock::now();
                got = 0;
                transfers.fetch_add(1);
            }
        }
    });
    std::vector<double> rates;
    for (int k = 0; k < count; ++k) {
        const auto t0 = Clock::now();
        size_t off = 0;
        while (off < bytes) {
            ssize_t n = ::send(tx, out.data() + off, bytes - off, MSG_NOSIGNAL);
            if (n <= 0) break;
            off += static_cast<size_t>(n);
        }
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (transfers.load() <= k && !broken && off == bytes && Clock::now() < deadline) std::this_thread::yield();
        if (transfers.load() <= k) break;
        if (k > 0 || count == 1) rates.push_back(static_cast<double>(bytes) / Seconds(done[static_cast<size_t>(k)] - t0) / 1e6);
    }
    ::shutdown(tx, SHUT_RDWR);
    ::shutdown(rx, SHUT_RDWR);
    reader.join();
    ::close(tx);
    ::close(rx);
    if (transfers.load() != count) {
        r.note = "short transfer";
        return r;
    }
    r.mbps = Median(rates);
    r.ok = true;
    return r;
}

namespace {

// Reads exactly n bytes, spinning; false when the connection ended or
// another side failed.
bool SpinRead(int fd, char* b, size_t n, const std::atomic<bool>& failed) {
    size_t got = 0;
    while (got < n) {
        if (failed.load(std::memory_order_relaxed)) return false;
        const ssize_t k = ::recv(fd, b + got, n - got, MSG_DONTWAIT);
        if (k > 0) got += static_cast<size_t>(k);
        else if (k == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return false;
    }
    return true;
}

// One hop: the next message from `in` sent on to `out`.
bool Pass(int in, int out, std::vector<char>* m, const std::atomic<bool>& failed) {
    return SpinRead(in, m->data(), m->size(), failed) &&
           ::send(out, m->data(), m->size(), MSG_NOSIGNAL) == static_cast<ssize_t>(m->size());
}

}  // namespace

double LoopbackTripFloor(const std::string& address, size_t bytes, int trips) {
    // A's link to the forwarder, and the forwarder's to B.
    int a = -1, fa = -1, b = -1, fb = -1;
    if (Connected(address, &a, &fa)) return 0;
    if (Connected(address, &b, &fb)) {
        ::close(a);
        ::close(fa);
        return 0;
    }
    const int one = 1;  // the forwarder's sockets as the LServer sets them
    ::setsockopt(fa, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(fb, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::atomic<bool> failed{false};
    std::thread forwarder([&] {
        std::vector<char> m(bytes);
        for (int i = 0; i < trips && !failed; ++i)
            if (!Pass(fa, fb, &m, failed) || !Pass(fb, fa, &m, failed)) failed = true;
    });
    std::thread echo([&] {
        std::vector<char> m(bytes);
        for (int i = 0; i < trips && !failed; ++i)
            if (!Pass(b, b, &m, failed)) failed = true;
    });
    std::vector<double> samples;
    std::vector<char> m(bytes, 'p');
    for (int i = 0; i < trips && !failed; ++i) {
        const auto t0 = Clock::now();
        if (::send(a, m.data(), bytes, MSG_NOSIGNAL) != static_cast<ssize_t>(bytes) || !SpinRead(a, m.data(), bytes, failed)) {
            failed = true;
            break;
        }
        samples.push_back(Seconds(Clock::now() - t0) * 1e6);
    }
    // A failure on one side ends the others' reads.
    for (int fd : {a, fa, b, fb}) ::shutdown(fd, SHUT_RDWR);
    forwarder.join();
    echo.join();
    for (int fd : {a, fa, b, fb}) ::close(fd);
    return failed || samples.empty() ? 0 : Percentile(samples, 0.50);
}

double BlockingSends(const std::string& address, size_t bytes, int count) {
    int tx = -1, rx = -1;
    if (Connected(address, &tx, &rx)) return 0;
    const size_t total = bytes * static_cast<size_t>(count);
    Clock::time_point last{};
    std::thread reader([&] {
        std::vector<char> buf(256 * 1024);
        size_t got = 0;
        while (got < total) {
            const ssize_t n = ::recv(rx, buf.data(), buf.size(), 0);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        if (got == total) last = Clock::now();
    });
    const std::vector<char> frame(bytes, 'f');
    const auto t0 = Clock::now();
    bool ok = true;
    for (int k = 0; k < count && ok; ++k)
        ok = ::send(tx, frame.data(), bytes, MSG_NOSIGNAL) == static_cast<ssize_t>(bytes);
    if (!ok) ::shutdown(rx, SHUT_RDWR);
    reader.join();
    ::close(tx);
    ::close(rx);
    if (!ok || last == Clock::time_point{}) return 0;
    return count / Seconds(last - t0);
}

}  // namespace perf
