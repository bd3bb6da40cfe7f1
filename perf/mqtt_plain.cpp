// A plain libmosquitto fan-out in a process of its own: tarn_bench runs it
// beside its own mosquitto rows to check that those drive the broker at
// least this well. It drives the library only through its documented loop
// calls: every subscriber on a thread of its own calling mosquitto_loop
// with no wait while input came in the last 200 µs (one packet per call),
// with 100 ms otherwise; the publisher publishing in a loop with no thread
// of the library's, waiting for its socket (mosquitto_loop) only while the
// library holds more than 1024 publishes. With --loop-threads every client
// runs on mosquitto_loop_start instead, as the library's examples write it.
//
//   mqtt_plain [--loop-threads] HOST PORT RECEIVERS MESSAGES SIZE
//   -> "delivered: N broadcasts/s, fraction F"
#include <arpa/inet.h>
#include <mosquitto.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Sub {
    mosquitto* m = nullptr;
    std::thread loop;
    std::atomic<bool> stop{false};
    std::atomic<long long> input{0};
    std::string topic;
    std::atomic<bool> subscribed{false}, warm{false};
    std::atomic<long> count{0};
    std::atomic<long long> last{0};
};

long long Now() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

}  // namespace

int main(int argc, char** argv) {
    static const char kUsage[] =
        "usage: mqtt_plain [--loop-threads] HOST PORT RECEIVERS MESSAGES SIZE\n"
        "A plain libmosquitto fan-out against the broker at HOST (a loopback IPv4 address) and PORT:\n"
        "one publisher sends MESSAGES of SIZE bytes to RECEIVERS subscribers; prints the broadcasts/s.\n";
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    const bool loopThreads = argc == 7 && std::strcmp(argv[1], "--loop-threads") == 0;
    if (loopThreads) {
        --argc;
        ++argv;
    }
    if (argc != 6) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    in_addr host4{};
    if (::inet_pton(AF_INET, argv[1], &host4) != 1 || (ntohl(host4.s_addr) >> 24) != 127) {
        std::fprintf(stderr, "mqtt_plain: %s is not a loopback IPv4 address\n", argv[1]);
        return 2;
    }
    const char* host = argv[1];
    const int port = std::atoi(argv[2]), receivers = std::atoi(argv[3]), messages = std::atoi(argv[4]),
              size = std::atoi(argv[5]);
    const std::string topic = "tarnbench/plain/" + std::to_string(::getpid());
    mosquitto_lib_init();

    std::vector<std::unique_ptr<Sub>> subs;
    for (int i = 0; i < receivers; ++i) {
        subs.emplace_back(new Sub);
        Sub* s = subs.back().get();
        s->topic = topic;
        s->m = mosquitto_new(nullptr, true, s);
        mosquitto_connect_callback_set(s->m, [](mosquitto* m, void* obj, int rc) {
            if (rc == 0) mosquitto_subscribe(m, nullptr, static_cast<Sub*>(obj)->topic.c_str(), 0);
        });
        mosquitto_message_callback_set(s->m, [](mosquitto*, void* obj, const mosquitto_message* msg) {
            auto* sub = static_cast<Sub*>(obj);
            if (msg->payloadlen < 1 || static_cast<const char*>(msg->payload)[0] != 'm') {
                sub->warm.store(true);
                return;
            }
            sub->last.store(Now());
            sub->count.fetch_add(1);
        });
        if (mosquitto_connect(s->m, host, port, 60) != MOSQ_ERR_SUCCESS) {
            std::fprintf(stderr, "mqtt_plain: cannot connect a subscriber\n");
            return 1;
        }
        if (loopThreads) {
            if (mosquitto_loop_start(s->m) != MOSQ_ERR_SUCCESS) return 1;
            continue;
        }
        s->loop = std::thread([s] {
            while (!s->stop.load(std::memory_order_relaxed)) {
                const long long before = s->count.load(std::memory_order_relaxed) + (s->warm.load() ? 1 : 0);
                const bool spin = Now() - s->input.load(std::memory_order_relaxed) < 200000;
                if (mosquitto_loop(s->m, spin ? 0 : 100, 1) != MOSQ_ERR_SUCCESS)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                if (s->count.load(std::memory_order_relaxed) + (s->warm.load() ? 1 : 0) != before) s->input.store(Now());
            }
        });
    }
    mosquitto* pub = mosquitto_new(nullptr, true, nullptr);
    if (mosquitto_connect(pub, host, port, 60) != MOSQ_ERR_SUCCESS ||
        (loopThreads && mosquitto_loop_start(pub) != MOSQ_ERR_SUCCESS)) {
        std::fprintf(stderr, "mqtt_plain: cannot connect the publisher\n");
        return 1;
    }
    // Without a library thread the publisher's socket is served here: the
    // CONNACK, and whatever a publish left queued.
    int queued = 0;
    auto serve = [&](bool all) {
        if (loopThreads) return;
        if (!mosquitto_want_write(pub)) queued = 0;
        else if (all || ++queued > 1024) {
            const auto limit = Clock::now() + std::chrono::seconds(30);
            while (mosquitto_want_write(pub) && Clock::now() < limit) mosquitto_loop(pub, 10, 1);
            queued = 0;
        }
    };
    if (!loopThreads) mosquitto_loop(pub, 100, 1);
    const auto warmLimit = Clock::now() + std::chrono::seconds(10);
    for (;;) {
        bool all = true;
        for (auto& s : subs) all = all && s->warm.load();
        if (all) break;
        if (Clock::now() > warmLimit) {
            std::fprintf(stderr, "mqtt_plain: subscribers never saw a warm-up\n");
            return 1;
        }
        mosquitto_publish(pub, nullptr, topic.c_str(), 1, "w", 0, false);
        serve(true);
        if (!loopThreads) mosquitto_loop(pub, 0, 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));

    std::string text(static_cast<size_t>(size), 'x');
    text[0] = 'm';
    const long long t0 = Now();
    for (int i = 0; i < messages; ++i) {
        mosquitto_publish(pub, nullptr, topic.c_str(), size, text.data(), 0, false);
        serve(false);
    }
    serve(true);

    const long want = static_cast<long>(messages) * receivers;
    long total = 0, seen = -1;
    auto moved = Clock::now();
    const auto limit = Clock::now() + std::chrono::seconds(60);
    for (;;) {
        total = 0;
        for (auto& s : subs) total += s->count.load();
        if (total >= want) break;
        if (total != seen) {
            seen = total;
            moved = Clock::now();
        }
        if (Clock::now() - moved > std::chrono::seconds(2) || Clock::now() > limit) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    long long last = t0;
    for (auto& s : subs) last = std::max(last, s->last.load());
    std::printf("delivered: %.0f broadcasts/s, fraction %.4f\n", total / ((last - t0) / 1e9),
                static_cast<double>(total) / static_cast<double>(want));
    std::fflush(stdout);

    for (auto& s : subs) {
        s->stop.store(true);
        if (s->loop.joinable()) s->loop.join();
        mosquitto_disconnect(s->m);
        if (loopThreads) mosquitto_loop_stop(s->m, false);
        mosquitto_destroy(s->m);
    }
    mosquitto_disconnect(pub);
    if (loopThreads) mosquitto_loop_stop(pub, false);
    mosquitto_destroy(pub);
    mosquitto_lib_cleanup();
    return 0;
}
