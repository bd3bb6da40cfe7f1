// The same fan-out and round trip over ZeroMQ's C API, loopback TCP only:
// PUB to eight SUBs, and two PAIR sockets ping-ponging. Every socket has
// its own context, as separate processes would, so no I/O thread is shared
// by two ends; each context has as many I/O threads as the row asks for.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Proc.h"
#include "Rows.h"
#include "Tally.h"

#ifdef TARN_BENCH_HAVE_ZMQ
#include <zmq.h>
#endif

namespace perf {

#ifndef TARN_BENCH_HAVE_ZMQ

bool ZmqAvailable() { return false; }
FanoutResult ZmqFanout(const std::string&, const FanoutShape&, int) { return {}; }
RoundTripResult ZmqRoundTrip(const std::string&, int, int) { return {}; }

#else

namespace {

using std::chrono::milliseconds;

// A context with one socket. Linger 0, so closing never waits on a peer
// that is gone; every receive has a timeout, so no thread waits unbounded.
class Socket {
public:
    explicit Socket(int type, int ioThreads = 1) {
        m_ctx = zmq_ctx_new();
        if (m_ctx && ioThreads != 1) zmq_ctx_set(m_ctx, ZMQ_IO_THREADS, ioThreads);
        if (m_ctx) m_sock = zmq_socket(m_ctx, type);
        if (!m_sock) return;
        const int zero = 0, timeoutMs = 200;
        zmq_setsockopt(m_sock, ZMQ_LINGER, &zero, sizeof zero);
        zmq_setsockopt(m_sock, ZMQ_RCVTIMEO, &timeoutMs, sizeof timeoutMs);
        // 0 = no high-water mark: PUB drops nothing, so the fraction delivered
        // measures the transport, not a queue limit.
        zmq_setsockopt(m_sock, ZMQ_SNDHWM, &zero, sizeof zero);
        zmq_setsockopt(m_sock, ZMQ_RCVHWM, &zero, sizeof zero);
    }
    ~Socket() {
        if (m_sock) zmq_close(m_sock);
        if (m_ctx) zmq_ctx_term(m_ctx);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    void* Get() const { return m_sock; }

    // Binds to a port the system picks on `address`; returns the endpoint or "".
    std::string BindAnyPort(const std::string& address) {
        if (!m_sock) return "";
        const std::string at = "tcp://" + address + ":*";
        if (zmq_bind(m_sock, at.c_str()) != 0) return "";
        char ep[256] = {};
        size_t n = sizeof ep;
        if (zmq_getsockopt(m_sock, ZMQ_LAST_ENDPOINT, ep, &n) != 0) return "";
        return ep;
    }
    bool Connect(const std::string& endpoint) { return m_sock && zmq_connect(m_sock, endpoint.c_str()) == 0; }

private:
    void* m_ctx = nullptr;
    void* m_sock = nullptr;
};

// A SUB socket on its own thread, counting 'm' texts as the other rows do.
struct Subscriber : Tally {
    explicit Subscriber(int ioThreads) : sock(ZMQ_SUB, ioThreads) {}
    Socket sock;
    std::atomic<bool> stop{false};
    std::thread thread;

    bool Open(const std::vector<std::string>& endpoints) {
        if (!sock.Get() || zmq_setsockopt(sock.Get(), ZMQ_SUBSCRIBE, "", 0) != 0) return false;
        for (const auto& e : endpoints)
            if (!sock.Connect(e)) return false;
        thread = std::thread([this] { Run(); });
        return true;
    }
    void Run() {
        std::vector<char> buf(64 * 1024);
        while (!stop.load(std::memory_order_relaxed)) {
            const int n = zmq_recv(sock.Get(), buf.data(), buf.size(), 0);
            if (n < 0) continue;  // timeout: look at `stop` again
            Count(buf.data(), std::min(static_cast<size_t>(n), buf.size()));
        }
    }
    ~Subscriber() {
        stop.store(true);
        if (thread.joinable()) thread.join();
    }
};

}  // namespace

bool ZmqAvailable() { return true; }

FanoutResult ZmqFanout(const std::string& address, const FanoutShape& shape, int ioThreads) {
    FanoutResult r;
    std::vector<std::unique_ptr<Socket>> pubs;
    std::vector<std::string> endpoints;
    for (int i = 0; i < shape.senders; ++i) {
        pubs.emplace_back(new Socket(ZMQ_PUB, ioThreads));
        endpoints.push_back(pubs.back()->BindAnyPort(address));
        if (endpoints.back().empty()) {
            r.note = "cannot bind a publisher";
            return r;
        }
    }
    // Every SUB connects to every PUB.
    std::vector<std::unique_ptr<Subscriber>> subs;
    for (int i = 0; i < shape.receivers; ++i) {
        subs.emplace_back(new Subscriber(ioThreads));
        if (!subs.back()->Open(endpoints)) {
            r.note = "cannot connect a subscriber";
            return r;
        }
    }
    // A SUB sees nothing sent before its subscription reached the PUB:
    // every PUB warms every SUB up.
    std::vector<const Tally*> tallies;
    for (auto& sub : subs) tallies.push_back(sub.get());
    for (auto& pub : pubs) {
        for (auto& sub : subs) sub->warm.store(false);
        if (!WarmUp([&] { return AllWarm(tallies); }, [&] { zmq_send(pub->Get(), "w", 1, 0); })) {
            r.note = "subscribers never saw a warm-up";
            return r;
        }
    }

    // Without a high-water mark zmq_send only queues: the sender's rate is
    // how fast it hands messages to the I/O thread, not what the wire takes.
    long long t0 = 0, tSent = 0;
    std::atomic<int> failed{0};
    SendAll(
        shape,
        [&](int s, const std::vector<std::string>& texts) {
            void* pub = pubs[static_cast<size_t>(s)]->Get();
            for (const auto& t : texts)
                if (zmq_send(pub, t.data(), t.size(), 0) < 0) {
                    failed.store(zmq_errno());
                    return false;
                }
            return true;
        },
        &t0, &tSent);
    if (failed.load() != 0) {
        r.note = std::string("send failed: ") + zmq_strerror(failed.load());
        return r;
    }

    CollectFanout(tallies, shape, t0, tSent, r);
    return r;
}

RoundTripResult ZmqRoundTrip(const std::string& address, int trips, int size) {
    RoundTripResult r;
    Socket echo(ZMQ_PAIR), ping(ZMQ_PAIR);
    const std::string endpoint = echo.BindAnyPort(address);
    if (endpoint.empty() || !ping.Connect(endpoint)) {
        r.note = "cannot connect";
        return r;
    }
    // The echo answers from its receiving thread, as the other rows do.
    std::atomic<bool> stop{false};
    std::thread echoer([&] {
        char buf[4096];
        while (!stop.load(std::memory_order_relaxed)) {
            const int n = zmq_recv(echo.Get(), buf, sizeof buf, 0);
            if (n >= 0) zmq_send(echo.Get(), buf, static_cast<size_t>(std::min<int>(n, sizeof buf)), 0);
        }
    });
    struct Join {
        std::atomic<bool>& stop;
        std::thread& t;
        ~Join() {
            stop.store(true);
            t.join();
        }
    } join{stop, echoer};

    char buf[4096];
    // Warm-up: the connection is up once an echo comes back.
    auto deadline = Clock::now() + std::chrono::seconds(10);
    for (;;) {
        if (Clock::now() > deadline) {
            r.note = "no echo";
            return r;
        }
        zmq_send(ping.Get(), "w", 1, 0);
        if (zmq_recv(ping.Get(), buf, sizeof buf, 0) >= 0) break;
    }

    const std::string text = MeasuredText(0, 0, size);
    std::vector<double> samples;
    samples.reserve(static_cast<size_t>(trips));
    deadline = Clock::now() + std::chrono::seconds(30);
    for (int i = 0; i < trips; ++i) {
        if (Clock::now() > deadline) {
            r.note = "round trips did not finish in 30 s";
            return r;
        }
        const auto sentAt = Clock::now();
        if (zmq_send(ping.Get(), text.data(), text.size(), 0) < 0) {
            r.note = "send failed";
            return r;
        }
        // A late warm-up echo is not this ping's answer.
        int n;
        do n = zmq_recv(ping.Get(), buf, sizeof buf, 0);
        while (n > 0 && buf[0] != 'm');
        if (n < 0) {
            r.note = "a ping was not answered";
            return r;
        }
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sentAt).count());
    }
    r.p50 = Percentile(samples, 0.50);
    r.p99 = Percentile(samples, 0.99);
    r.ok = true;
    return r;
}

#endif

}  // namespace perf
