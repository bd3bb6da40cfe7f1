// The same fan-out and round trip through mosquitto, QoS 0, with libmosquitto
// used as its documentation shows: a network thread per subscriber.
#include <poll.h>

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
FanoutResult MqttFanout(const Endpoint&, const FanoutShape&, const std::string&) { return {}; }
FanoutResult MqttManyToMany(const Endpoint&, const FanoutShape&, const std::string&) { return {}; }
RoundTripResult MqttRoundTrip(const Endpoint&, int, int, const std::string&) { return {}; }

#else

namespace {

using std::chrono::milliseconds;

struct LibInit {
    LibInit() { mosquitto_lib_init(); }
    ~LibInit() { mosquitto_lib_cleanup(); }
};

void EnsureLib() { static LibInit init; }

// One MQTT client. With a network thread (subscribers) or driven by the
// caller (the fan-out sender, so that it is held back by the socket as a
// CTarnClient's blocking send is).
class Client {
public:
    explicit Client(void* obj) {
        EnsureLib();
        m_mosq = mosquitto_new(nullptr, true, obj);
        if (m_mosq) mosquitto_int_option(m_mosq, MOSQ_OPT_TCP_NODELAY, 1);
    }
    ~Client() {
        if (!m_mosq) return;
        mosquitto_disconnect(m_mosq);
        if (m_threaded) mosquitto_loop_stop(m_mosq, false);
        mosquitto_destroy(m_mosq);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    mosquitto* Get() const { return m_mosq; }

    bool ConnectThreaded(const Endpoint& b) {
        if (!m_mosq || mosquitto_connect(m_mosq, b.address.c_str(), b.port, 60) != MOSQ_ERR_SUCCESS) return false;
        m_threaded = mosquitto_loop_start(m_mosq) == MOSQ_ERR_SUCCESS;
        return m_threaded;
    }

    // Connects and drives the loop until the broker's CONNACK.
    bool ConnectDriven(const Endpoint& b) {
        if (!m_mosq) return false;
        mosquitto_connect_callback_set(m_mosq, [](mosquitto*, void* obj, int rc) {
            if (rc == 0) static_cast<Client*>(obj)->m_connected = true;
        });
        mosquitto_user_data_set(m_mosq, this);
        if (mosquitto_connect(m_mosq, b.address.c_str(), b.port, 60) != MOSQ_ERR_SUCCESS) return false;
        auto deadline = Clock::now() + std::chrono::seconds(5);
        while (!m_connected && Clock::now() < deadline)
            if (mosquitto_loop(m_mosq, 10, 1) != MOSQ_ERR_SUCCESS) return false;
        return m_connected;
    }

    // Publish, then wait while the socket takes no more.
    bool PublishDriven(const std::string& topic, const void* p, int n) {
        if (mosquitto_publish(m_mosq, nullptr, topic.c_str(), n, p, 0, false) != MOSQ_ERR_SUCCESS) return false;
        while (mosquitto_want_write(m_mosq)) {
            pollfd pfd{mosquitto_socket(m_mosq), POLLOUT, 0};
            ::poll(&pfd, 1, 100);
            if (mosquitto_loop_write(m_mosq, 1) != MOSQ_ERR_SUCCESS) return false;
        }
        return true;
    }

private:
    mosquitto* m_mosq = nullptr;
    bool m_threaded = false;
    bool m_connected = false;
};

// Subscribes on every connection, counts 'm' texts as TarnRows does.
struct Subscriber : Tally {
    std::string topic;
    std::unique_ptr<Client> client;

    bool Open(const Endpoint& b, const std::string& t) {
        topic = t;
        client.reset(new Client(this));
        mosquitto_connect_callback_set(client->Get(), [](mosquitto* m, void* obj, int rc) {
            if (rc == 0) mosquitto_subscribe(m, nullptr, static_cast<Subscriber*>(obj)->topic.c_str(), 0);
        });
        mosquitto_message_callback_set(client->Get(), [](mosquitto*, void* obj, const mosquitto_message* msg) {
            static_cast<Subscriber*>(obj)->Count(static_cast<const char*>(msg->payload),
                                                 static_cast<size_t>(std::max(msg->payloadlen, 0)));
        });
        return client->ConnectThreaded(b);
    }
};

}  // namespace

bool MqttAvailable() { return true; }

FanoutResult MqttFanout(const Endpoint& broker, const FanoutShape& shape, const std::string& tag) {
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
    Client sender(nullptr);
    if (!sender.ConnectDriven(broker)) {
        r.note = "cannot connect the publisher";
        return r;
    }
    std::vector<const Tally*> tallies;
    for (auto& sub : subs) tallies.push_back(sub.get());
    if (!WarmUp([&] { return AllWarm(tallies); }, [&] { sender.PublishDriven(topic, "w", 1); })) {
        r.note = "subscribers never saw a warm-up";
        return r;
    }

    const std::vector<std::string> texts = MeasuredTexts(shape);

    const long long t0 = NowNs();
    for (const auto& t : texts)
        if (!sender.PublishDriven(topic, t.data(), static_cast<int>(t.size()))) {
            r.note = "publish failed";
            return r;
        }
    const long long tSent = NowNs();

    CollectFanout(tallies, shape, t0, tSent, r);
    return r;
}

FanoutResult MqttManyToMany(const Endpoint& broker, const FanoutShape& shape, const std::string& tag) {
    FanoutResult r;
    const std::string topic = "tarnbench/many/" + tag;
    std::vector<std::unique_ptr<Subscriber>> subs;
    for (int i = 0; i < shape.receivers; ++i) {
        subs.emplace_back(new Subscriber);
        subs.back()->PerSender(shape.senders);
        if (!subs.back()->Open(broker, topic)) {
            r.note = "cannot connect a subscriber";
            return r;
        }
    }
    std::vector<std::unique_ptr<Client>> senders;
    for (int i = 0; i < shape.senders; ++i) {
        senders.emplace_back(new Client(nullptr));
        if (!senders.back()->ConnectDriven(broker)) {
            r.note = "cannot connect a publisher";
            return r;
        }
    }
    std::vector<const Tally*> tallies;
    for (auto& sub : subs) tallies.push_back(sub.get());
    if (!WarmUp([&] { return AllWarm(tallies); }, [&] { senders[0]->PublishDriven(topic, "w", 1); })) {
        r.note = "subscribers never saw a warm-up";
        return r;
    }
    std::vector<std::vector<std::string>> texts;
    for (int k = 0; k < shape.senders; ++k) texts.push_back(MeasuredTexts(shape, k));

    std::atomic<bool> failed{false};
    const long long t0 = NowNs();
    std::vector<std::thread> threads;
    for (int k = 0; k < shape.senders; ++k)
        threads.emplace_back([&, k] {
            for (const auto& t : texts[static_cast<size_t>(k)])
                if (!senders[static_cast<size_t>(k)]->PublishDriven(topic, t.data(), static_cast<int>(t.size()))) {
                    failed = true;
                    return;
                }
        });
    for (auto& t : threads) t.join();
    const long long tSent = NowNs();
    if (failed) {
        r.note = "publish failed";
        return r;
    }
    CollectFanout(tallies, shape, t0, tSent, r);
    return r;
}

namespace {

// Both ends on their network threads; each answer is published from the
// message callback, as with the CTarnClients.
struct RttEnd {
    std::string inTopic, outTopic;
    bool pinger = false;
    std::atomic<bool> subscribed{false}, warm{false}, done{false};
    std::string text;
    int trips = 0;
    Clock::time_point sentAt;
    std::vector<double> samples;
    std::unique_ptr<Client> client;

    bool Open(const Endpoint& b) {
        client.reset(new Client(this));
        mosquitto_connect_callback_set(client->Get(), [](mosquitto* m, void* obj, int rc) {
            if (rc == 0) mosquitto_subscribe(m, nullptr, static_cast<RttEnd*>(obj)->inTopic.c_str(), 0);
        });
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
        return client->ConnectThreaded(b);
    }
};

}  // namespace

RoundTripResult MqttRoundTrip(const Endpoint& broker, int trips, int size, const std::string& tag) {
    RoundTripResult r;
    RttEnd echo, ping;
    echo.inTopic = ping.outTopic = "tarnbench/rtt/" + tag + "/echo";
    echo.outTopic = ping.inTopic = "tarnbench/rtt/" + tag + "/ping";
    ping.pinger = true;
    ping.text = MeasuredText(0, size);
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
