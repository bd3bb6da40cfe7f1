// The ceiling for the large message: the same bytes over one loopback TCP
// connection, no framing, no server in between.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "Proc.h"
#include "Rows.h"

namespace perf {

ThroughputResult RawTcp(const std::string& address, size_t bytes) {
    ThroughputResult r;
    int lsock = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    socklen_t len = sizeof a;
    if (::bind(lsock, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lsock, 1) != 0 ||
        ::getsockname(lsock, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(lsock);
        r.note = "cannot listen";
        return r;
    }
    int tx = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(tx, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(tx);
        ::close(lsock);
        r.note = "cannot connect";
        return r;
    }
    int rx = ::accept(lsock, nullptr, nullptr);
    ::close(lsock);

    std::vector<char> out(bytes, 'a');
    Clock::time_point done;
    size_t got = 0;
    std::thread reader([&] {
        std::vector<char> buf(256 * 1024);  // as large as the LServer's read buffer
        while (got < bytes) {
            ssize_t n = ::recv(rx, buf.data(), buf.size(), 0);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        done = Clock::now();
    });
    const auto t0 = Clock::now();
    size_t off = 0;
    while (off < bytes) {
        ssize_t n = ::send(tx, out.data() + off, bytes - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
    }
    ::shutdown(tx, SHUT_WR);
    reader.join();
    ::close(tx);
    ::close(rx);
    if (got != bytes) {
        r.note = "short transfer";
        return r;
    }
    r.mbps = static_cast<double>(bytes) / Seconds(done - t0) / 1e6;
    r.ok = true;
    return r;
}

}  // namespace perf
