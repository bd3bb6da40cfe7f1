// The same fan-out and round trip through mosquitto, QoS 0, with libmosquitto
// at its best: non-blocking publishers, every subscriber on its own loop
// that polls its socket and reads until it is empty.
#include <poll.h>

#include <cerrno>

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

#ifdef TARN_BENCH_HAVE_MOSQUITTO
#include <mosquitto.h>
#endif

namespace perf {

#ifndef TARN_BENCH_HAVE_MOSQUITTO

bool MqttAvailable() { return false; }
FanoutResult MqttFanout(const Endpoint&, const FanoutShape&, const std::string&, int) { return {}; }
RoundTripResult MqttRoundTrip(const Endpoint&, int, int, const std::string&) { return {}; }

#else

namespace {

using std::chrono::milliseconds;

struct LibInit {
    LibInit() { mosquitto_lib_init(); }
    ~LibInit() { mosquitto_lib_cleanup(); }
};

void EnsureLib() { static LibInit init; }

// What the publisher lets libmosquitto hold for it before it waits for its
// socket: enough that a full socket never stalls it, bounded so that it
// cannot run ahead by the whole run.
constexpr int kMaxQueued = 1024;

// How long a receiving loop keeps looking at its socket after input before
// it blocks: as long as the project's client polls at most.
constexpr std::chrono::microseconds kSpin(200);

// One MQTT client, driven by its owner as libmosquitto's fastest users
// drive it: a non-blocking socket, a publish writes at once when it can
// (the library does that itself when no thread of its own runs), and the
// receiving loop polls and then reads packets until the socket is empty,
// instead of one packet per select as mosquitto_loop does.
class Client {
public:
    // Nagle stays on for throughput (the kernel then joins small
    // publishes) and goes off for latency.
    explicit Client(void* obj, bool noDelay = false) {
        EnsureLib();
        m_mosq = mosquitto_new(nullptr, true, obj);
        if (m_mosq && noDelay) mosquitto_int_option(m_mosq, MOSQ_OPT_TCP_NODELAY, 1);
    }
    ~Client() {
        Stop();
        if (!m_mosq) return;
        mosquitto_disconnect(m_mosq);
        mosquitto_destroy(m_mosq);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    mosquitto* Get() const { return m_mosq; }

    // Connects and drives the loop until the broker's CONNACK.
    bool Connect(const Endpoint& b) {
        if (!m_mosq) return false;
        mosquitto_connect_callback_set(m_mosq, [](mosquitto*, void* obj, int rc) {
            if (rc == 0) static_cast<Client*>(obj)->m_connected = true;
        });
        void* owner = m_owner;
        mosquitto_user_data_set(m_mosq, this);
        if (mosquitto_connect(m_mosq, b.address.c_str(), b.port, 60) != MOSQ_ERR_SUCCESS) return false;
        auto deadline = Clock::now() + std::chrono::seconds(5);
        while (!m_connected && Clock::now() < deadline)
            if (mosquitto_loop(m_mosq, 10, 1) != MOSQ_ERR_SUCCESS) return false;
        mosquitto_user_data_set(m_mosq, owner);
        return m_connected;
    }
    void SetOwner(void* obj) {
        m_owner = obj;
        mosquitto_user_data_set(m_mosq, obj);
    }

    // Queues one publish; waits for the socket only while kMaxQueued
    // publishes are held in the library.
    bool Publish(const std::string& topic, const void* p, int n) {
        if (mosquitto_publish(m_mosq, nullptr, topic.c_str(), n, p, 0, false) != MOSQ_ERR_SUCCESS) return false;
        if (!mosquitto_want_write(m_mosq)) {
            m_queued = 0;
            return true;
        }
        return ++m_queued < kMaxQueued || Flush();
    }
    // Until the library holds nothing more to write. It waits for its
    // socket without sleeping, so the broker's reads never have to wake it.
    bool Flush() {
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        while (mosquitto_want_write(m_mosq)) {
            if (Clock::now() > deadline) return false;
            pollfd pfd{mosquitto_socket(m_mosq), POLLOUT | POLLIN, 0};
            ::poll(&pfd, 1, 0);
            if ((pfd.revents & POLLIN) && !ReadAll()) return false;
            if (mosquitto_loop_write(m_mosq, 1) != MOSQ_ERR_SUCCESS) return false;
        }
        m_queued = 0;
        return true;
    }

    // The receiving loop on a thread of its own; what a callback publishes
    // is written in the same turn. It polls as the project's client does:
    // after input it looks at its socket without sleeping for kSpin, and
    // only then blocks in poll, so a writer to it rarely has to wake it.
    void Run() {
        m_thread = std::thread([this] {
            auto misc = Clock::now(), input = Clock::now();
            while (!m_stop.load(std::memory_order_relaxed)) {
                pollfd pfd{mosquitto_socket(m_mosq), static_cast<short>(POLLIN | (mosquitto_want_write(m_mosq) ? POLLOUT : 0)), 0};
                const auto now = Clock::now();
                const int wait = now - input < kSpin ? 0 : 100;
                if (::poll(&pfd, 1, wait) > 0 && (pfd.revents & POLLIN)) {
                    if (!ReadAll()) break;
                    input = Clock::now();
                }
                if (mosquitto_want_write(m_mosq) && mosquitto_loop_write(m_mosq, 1) != MOSQ_ERR_SUCCESS) break;
                if (now - misc > std::chrono::seconds(1)) {
                    mosquitto_loop_misc(m_mosq);
                    misc = now;
                }
            }
        });
    }
    void Stop() {
        m_stop.store(true);
        if (m_thread.joinable()) m_thread.join();
    }

private:
    // Packets until the socket is empty. libmosquitto reads one packet per
    // call and says nothing of EAGAIN but errno.
    bool ReadAll() {
        for (int i = 0; i < 4096; ++i) {
            errno = 0;
            if (mosquitto_loop_read(m_mosq, 1) != MOSQ_ERR_SUCCESS) return false;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        }
        return true;
    }

    mosquitto* m_mosq = nullptr;
    void* m_owner = nullptr;
    bool m_connected = false;
    int m_queued = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// Subscribes, then counts 'm' texts as TarnRows does, on its own loop.
struct Subscriber : Tally {
    std::unique_ptr<Client> client;

    bool Open(const Endpoint& b, const std::string& topic) {
        client.reset(new Client(nullptr));
        if (!client->Connect(b)) return false;
        client->SetOwner(this);
        mosquitto_message_callback_set(client->Get(), [](mosquitto*, void* obj, const mosquitto_message* msg) {
            static_cast<Subscriber*>(obj)->Count(static_cast<const char*>(msg->payload),
                                                 static_cast<size_t>(std::max(msg->payloadlen, 0)));
        });
        if (mosquitto_subscribe(client->Get(), nullptr, topic.c_str(), 0) != MOSQ_ERR_SUCCESS) return false;
        client->Run();
        return true;
    }
};

}  // namespace

bool MqttAvailable() { return true; }

FanoutResult MqttFanout(const Endpoint& broker, const FanoutShape& shape, const std::string& tag, int brokerPid) {
    FanoutResult r;
    const std::string topic = "tarnbench/fanout/" + tag;
    std::vector<std::unique_ptr<Subscriber>> subs;
    for (int i = 0; i < shape.receivers; ++i) {
        subs.emplace_back(new Subscriber);
        if (!subs.back()->Open(broker, topic)) {
            r.note = "cannot connect a subscriber";
            return r;
        }
    }
    std::vector<std::unique_ptr<Client>> senders;
    for (int i = 0; i < shape.senders; ++i) {
        senders.emplace_back(new Client(nullptr));
        if (!senders.back()->Connect(broker)) {
            r.note = "cannot connect a publisher";
            return r;
        }
    }
    std::vector<const Tally*> tallies;
    for (auto& sub : subs) tallies.push_back(sub.get());
    if (!WarmUp([&] { return AllWarm(tallies); },
                [&] {
                    senders[0]->Publish(topic, "w", 1);
                    senders[0]->Flush();
                })) {
        r.note = "subscribers never saw a warm-up";
        return r;
    }

    CpuMeter cpu(brokerPid);
    cpu.Start();
    long long t0 = 0, tSent = 0;
    const bool sent = SendAll(
        shape,
        [&](int s, const std::vector<std::string>& texts) {
            Client& c = *senders[static_cast<size_t>(s)];
            for (const auto& t : texts)
                if (!c.Publish(topic, t.data(), static_cast<int>(t.size()))) return false;
            return c.Flush();
        },
        &t0, &tSent);
    if (!sent) {
        r.note = "publish failed";
        return r;
    }

    CollectFanout(tallies, shape, t0, tSent, r);
    const double used = cpu.Stop();
    const double got = r.fraction * static_cast<double>(shape.Receptions());
    if (used >= 0 && got > 0) r.cpuUs = used / got * 1e6;
    return r;
}

namespace {

// Both ends on their own loops; each answer is published from the message
// callback, as with the CTarnClients.
struct RttEnd {
    std::string inTopic, outTopic;
    bool pinger = false;
    std::atomic<bool> warm{false}, done{false};
    std::string text;
    int trips = 0;
    Clock::time_point sentAt;
    std::vector<double> samples;
    std::unique_ptr<Client> client;

    bool Open(const Endpoint& b) {
        client.reset(new Client(nullptr, true));
        if (!client->Connect(b)) return false;
        client->SetOwner(this);
        mosquitto_message_callback_set(client->Get(), [](mosquitto* m, void* obj, const mosquitto_message* msg) {
            auto* e = static_cast<RttEnd*>(obj);
            if (!e->pinger) {
                mosquitto_publish(m, nullptr, e->outTopic.c_str(), msg->payloadlen, msg->payload, 0, false);
                return;
            }
            const auto now = Clock::now();
            if (msg->payloadlen == 0 || static_cast<const char*>(msg->payload)[0] != 'm') {
                e->warm.store(true);
                return;
            }
            e->samples.push_back(std::chrono::duration<double, std::micro>(now - e->sentAt).count());
            if (static_cast<int>(e->samples.size()) < e->trips) {
                e->sentAt = Clock::now();
                mosquitto_publish(m, nullptr, e->outTopic.c_str(), static_cast<int>(e->text.size()), e->text.data(),
                                  0, false);
            } else {
                e->done.store(true);
            }
        });
        if (mosquitto_subscribe(client->Get(), nullptr, inTopic.c_str(), 0) != MOSQ_ERR_SUCCESS) return false;
        client->Run();
        return true;
    }
};

}  // namespace

RoundTripResult MqttRoundTrip(const Endpoint& broker, int trips, int size, const std::string& tag) {
    RoundTripResult r;
    RttEnd echo, ping;
    echo.inTopic = ping.outTopic = "tarnbench/rtt/" + tag + "/echo";
    echo.outTopic = ping.inTopic = "tarnbench/rtt/" + tag + "/ping";
    ping.pinger = true;
    ping.text = MeasuredText(0, 0, size);
    ping.trips = trips;
    ping.samples.reserve(static_cast<size_t>(trips));
    if (!echo.Open(broker) || !ping.Open(broker)) {
        r.note = "cannot connect";
        return r;
    }
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!ping.warm.load()) {
        if (Clock::now() > deadline) {
            r.note = "no echo";
            return r;
        }
        mosquitto_publish(ping.client->Get(), nullptr, ping.outTopic.c_str(), 1, "w", 0, false);
        std::this_thread::sleep_for(milliseconds(5));
    }
    std::this_thread::sleep_for(milliseconds(20));
    ping.sentAt = Clock::now();
    mosquitto_publish(ping.client->Get(), nullptr, ping.outTopic.c_str(), static_cast<int>(ping.text.size()),
                      ping.text.data(), 0, false);
    deadline = Clock::now() + std::chrono::seconds(30);
    while (!ping.done.load() && Clock::now() < deadline) std::this_thread::sleep_for(milliseconds(2));
    // The loops stop before the samples are read.
    ping.client->Stop();
    echo.client->Stop();
    if (!ping.done.load()) {
        r.note = "round trips did not finish in 30 s";
        return r;
    }
    r.p50 = Percentile(ping.samples, 0.50);
    r.p99 = Percentile(ping.samples, 0.99);
    r.ok = true;
    return r;
}

#endif

}  // namespace perf
