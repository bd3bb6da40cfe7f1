#include "MqttBridge.h"

#include <mosquitto.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "BrokerWire.h"
#include "Log.h"
#include "tarnmsg61/BcMsg.h"

namespace lsrv {

namespace {

constexpr int kKeepaliveSeconds = 30;
constexpr int kLoopTimeoutMs = 100;  // how soon a broker thread sees that it must stop
constexpr int kFirstRetryMs = 200;
constexpr int kMaxRetryMs = 10000;
// Published but not yet acknowledged by the broker: past this, notifications
// for the network are dropped (and logged) rather than held without bound.
constexpr size_t kMaxUnacked = 8192;
constexpr size_t kMaxUnackedBytes = 64u << 20;
constexpr size_t kMaxSeen = 100000;  // (origin, topic) pairs remembered for deduplication

std::string Hex(const std::string& s) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
    return out;
}

}  // namespace

struct MqttBridge::Link : std::enable_shared_from_this<Link> {
    MqttBridge* bridge = nullptr;
    std::string key;
    BrokerAddress address;
    BrokerSettings settings;
    std::string clientId;
    mosquitto* mosq = nullptr;
    std::thread worker;

    std::mutex stopMutex;
    std::condition_variable stopCv;
    bool stop = false;  // under stopMutex

    // The broker thread's own.
    uint64_t attempt = 0;
    bool connected = false;  // this attempt got a successful CONNACK

    // The io thread's own.
    bool up = false;
    bool retired = false;
    bool failing = false;  // the current streak of failures was logged
    uint64_t upAttempt = 0;
    size_t users = 0;
    struct Sub {
        size_t users = 0;
        bool acked = false;
    };
    std::map<std::string, Sub> repos;
    std::unordered_map<std::string, std::string> topics;  // topic -> repository
    std::map<int, std::string> pendingSubs;               // SUBSCRIBE mid -> repository
    std::unordered_map<std::string, uint64_t> seen;       // origin + topic -> last sequence number
    bool dropping = false;

    // Both threads: what the broker has not acknowledged yet.
    std::mutex unackedMutex;
    std::unordered_map<int, size_t> unacked;  // mid -> bytes
    std::unordered_set<int> ackedEarly;       // acknowledged before Publish recorded them
    size_t unackedBytes = 0;

    bool Stopping() {
        std::lock_guard<std::mutex> lock(stopMutex);
        return stop;
    }
    void RequestStop() {
        {
            std::lock_guard<std::mutex> lock(stopMutex);
            stop = true;
        }
        stopCv.notify_all();
    }

    template <class F>
    void Post(F f) {
        asio::post(bridge->Io(), [weak = std::weak_ptr<Link>(shared_from_this()), f = std::move(f)] {
            if (auto l = weak.lock()) f(l);
        });
    }

    void Run();
};

// The broker thread: connect (name resolution and all) without the io
// thread, serve the connection, and on any loss retry with backoff.
void MqttBridge::Link::Run() {
    int retryMs = kFirstRetryMs;
    while (!Stopping()) {
        const uint64_t a = ++attempt;
        connected = false;
        int rc = mosquitto_connect_async(mosq, address.host.c_str(), address.port, kKeepaliveSeconds);
        if (rc == MOSQ_ERR_SUCCESS) {
            while (!Stopping()) {
                rc = mosquitto_loop(mosq, kLoopTimeoutMs, 1);
                if (rc != MOSQ_ERR_SUCCESS) break;
            }
        }
        const bool stopping = Stopping();
        if (stopping && rc == MOSQ_ERR_SUCCESS) {
            mosquitto_disconnect(mosq);
            mosquitto_loop(mosq, kLoopTimeoutMs, 1);  // sends the DISCONNECT
        }
        std::string why = rc == MOSQ_ERR_ERRNO ? std::string(std::strerror(errno)) : mosquitto_strerror(rc);
        if (connected) retryMs = kFirstRetryMs;
        Post([a, why](const std::shared_ptr<Link>& l) { l->bridge->OnDown(l, a, why); });
        if (stopping) break;
        std::unique_lock<std::mutex> lock(stopMutex);
        stopCv.wait_for(lock, std::chrono::milliseconds(retryMs), [this] { return stop; });
        retryMs = std::min(retryMs * 2, kMaxRetryMs);
    }
    mosquitto_destroy(mosq);
    mosq = nullptr;
    Post([](const std::shared_ptr<Link>& l) { l->bridge->OnFinished(l); });
}

namespace {

MqttBridge::Link* Of(void* obj) { return static_cast<MqttBridge::Link*>(obj); }

void OnConnectCb(mosquitto*, void* obj, int rc) {
    auto* l = Of(obj);
    if (rc == 0) {
        l->connected = true;
        const uint64_t a = l->attempt;
        l->Post([a](const std::shared_ptr<MqttBridge::Link>& k) { k->bridge->OnConnected(k, a); });
    } else {
        std::string why = mosquitto_connack_string(rc);
        l->Post([why](const std::shared_ptr<MqttBridge::Link>& k) { k->bridge->OnRefused(k, why); });
    }
}

void OnSubscribeCb(mosquitto*, void* obj, int mid, int count, const int* granted) {
    const int qos = count > 0 ? granted[0] : 128;
    Of(obj)->Post([mid, qos](const std::shared_ptr<MqttBridge::Link>& k) { k->bridge->OnSubscribed(k, mid, qos); });
}

void OnMessageCb(mosquitto*, void* obj, const mosquitto_message* m) {
    std::string topic(m->topic ? m->topic : "");
    std::string payload;
    if (m->payload && m->payloadlen > 0) payload.assign(static_cast<const char*>(m->payload), static_cast<size_t>(m->payloadlen));
    Of(obj)->Post([topic = std::move(topic), payload = std::move(payload)](const std::shared_ptr<MqttBridge::Link>& k) {
        k->bridge->OnMessage(k, topic, payload);
    });
}

void OnPublishCb(mosquitto*, void* obj, int mid) {
    auto* l = Of(obj);
    std::lock_guard<std::mutex> lock(l->unackedMutex);
    auto it = l->unacked.find(mid);
    if (it == l->unacked.end()) {
        l->ackedEarly.insert(mid);
        return;
    }
    l->unackedBytes -= it->second;
    l->unacked.erase(it);
}

}  // namespace

MqttBridge::MqttBridge(asio::io_context& io, Log& log, NetConfig config)
    : m_io(io), m_log(log), m_config(std::move(config)) {
    mosquitto_lib_init();
    std::random_device rd;
    for (size_t i = 0; i < kOriginSize; ++i) m_origin.push_back(static_cast<char>(rd() & 0xff));
}

MqttBridge::~MqttBridge() {
    for (auto& kv : m_links) kv.second->RequestStop();
    for (auto& l : m_retired) l->RequestStop();
    for (auto& kv : m_links)
        if (kv.second->worker.joinable()) kv.second->worker.join();
    for (auto& l : m_retired)
        if (l->worker.joinable()) l->worker.join();
    mosquitto_lib_cleanup();
}

std::shared_ptr<MqttBridge::Link> MqttBridge::Open(const std::string& broker) {
    auto l = std::make_shared<Link>();
    l->bridge = this;
    l->key = broker;
    if (!ParseBroker(broker, &l->address)) return nullptr;
    l->settings = m_config.For(broker);
    l->clientId = "tarn-" + Hex(m_origin).substr(0, 12) + "-" + std::to_string(m_nextClient++);
    l->mosq = mosquitto_new(l->clientId.c_str(), true, l.get());
    if (!l->mosq) {
        m_log.Line("broker %s: cannot make a client: out of memory", broker.c_str());
        return nullptr;
    }
    mosquitto_threaded_set(l->mosq, true);
    mosquitto_connect_callback_set(l->mosq, OnConnectCb);
    mosquitto_subscribe_callback_set(l->mosq, OnSubscribeCb);
    mosquitto_message_callback_set(l->mosq, OnMessageCb);
    mosquitto_publish_callback_set(l->mosq, OnPublishCb);
    const BrokerSettings& s = l->settings;
    if (!s.username.empty() &&
        mosquitto_username_pw_set(l->mosq, s.username.c_str(), s.password.empty() ? nullptr : s.password.c_str()) !=
            MOSQ_ERR_SUCCESS)
        m_log.Line("broker %s: the configured credentials were not accepted by the client library", broker.c_str());
    if (l->address.tls) {
        auto opt = [](const std::string& v) { return v.empty() ? nullptr : v.c_str(); };
        int rc = MOSQ_ERR_SUCCESS;
        const bool own = !s.cafile.empty() || !s.capath.empty();
        // Without trust anchors of its own: the system's (tls_set wants one of the two).
        if (!own) rc = mosquitto_int_option(l->mosq, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
        if (rc == MOSQ_ERR_SUCCESS && (own || !s.certfile.empty() || !s.keyfile.empty()))
            rc = mosquitto_tls_set(l->mosq, opt(s.cafile), own ? opt(s.capath) : "/etc/ssl/certs", opt(s.certfile),
                                   opt(s.keyfile), nullptr);
        if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_insecure_set(l->mosq, s.insecure);
        if (rc != MOSQ_ERR_SUCCESS) {
            // Never fall back to plain text for a broker that asked for TLS.
            m_log.Line("broker %s: the TLS settings are not usable (%s): no network link", broker.c_str(),
                       mosquitto_strerror(rc));
            mosquitto_destroy(l->mosq);
            return nullptr;
        }
    }
    m_log.Line("broker %s: connecting%s", broker.c_str(), s.username.empty() ? "" : " with the configured user");
    Link* raw = l.get();
    l->worker = std::thread([raw] { raw->Run(); });
    return l;
}

void MqttBridge::Want(const std::string& broker, const std::string& repos) {
    auto it = m_links.find(broker);
    if (it == m_links.end()) {
        auto l = Open(broker);
        if (!l) {
            // Counted all the same, so that Drop stays balanced; never up.
            auto dead = std::make_shared<Link>();
            dead->bridge = this;
            dead->key = broker;
            dead->retired = true;
            l = dead;
        }
        it = m_links.emplace(broker, l).first;
    }
    Link& l = *it->second;
    ++l.users;
    auto& sub = l.repos[repos];
    if (sub.users++ == 0) {
        l.topics[RepositoryTopic(repos)] = repos;
        if (l.up) Subscribe(l, repos);
    }
}

void MqttBridge::Drop(const std::string& broker, const std::string& repos) {
    auto it = m_links.find(broker);
    if (it == m_links.end()) return;
    std::shared_ptr<Link> l = it->second;
    auto r = l->repos.find(repos);
    if (r != l->repos.end() && --r->second.users == 0) {
        const std::string topic = RepositoryTopic(repos);
        if (l->up) mosquitto_unsubscribe(l->mosq, nullptr, topic.c_str());
        l->topics.erase(topic);
        l->repos.erase(r);
    }
    if (l->users && --l->users == 0) {
        m_links.erase(it);
        if (!l->worker.joinable()) return;  // never opened
        m_log.Line("broker %s: no client uses it any more: closing", l->key.c_str());
        l->retired = true;
        l->up = false;
        l->RequestStop();
        m_retired.push_back(l);
    }
}

bool MqttBridge::IsUp(const std::string& broker, const std::string& repos) const {
    auto it = m_links.find(broker);
    if (it == m_links.end() || !it->second->up) return false;
    auto r = it->second->repos.find(repos);
    return r != it->second->repos.end() && r->second.acked;
}

void MqttBridge::Subscribe(Link& l, const std::string& repos) {
    int mid = 0;
    const std::string topic = RepositoryTopic(repos);
    l.repos[repos].acked = false;
    int rc = mosquitto_subscribe(l.mosq, &mid, topic.c_str(), 1);
    if (rc != MOSQ_ERR_SUCCESS) {
        m_log.Line("broker %s: cannot subscribe: %s", l.key.c_str(), mosquitto_strerror(rc));
        return;
    }
    l.pendingSubs[mid] = repos;
}

void MqttBridge::Publish(const std::string& broker, const std::string& repos, int code,
                         const std::set<std::string>& targets, const CString& text) {
    auto it = m_links.find(broker);
    if (it == m_links.end() || !it->second->up) return;
    Link& l = *it->second;
    NetNotification n;
    n.origin = m_origin;
    n.seq = ++m_seq;
    n.code = code;
    if (code == BCMSG_NOTIFY) n.targets = targets;  // a 106 goes to all: its targets do not matter
    n.text.assign(text.GetString(), static_cast<size_t>(text.GetLength()));
    const std::string payload = EncodePayload(n);
    {
        std::lock_guard<std::mutex> lock(l.unackedMutex);
        if (l.unacked.size() >= kMaxUnacked || l.unackedBytes + payload.size() > kMaxUnackedBytes) {
            if (!l.dropping)
                m_log.Line("broker %s: too slow, %zu notifications (%zu bytes) unacknowledged: dropping "
                           "notifications for the network until it catches up",
                           l.key.c_str(), l.unacked.size(), l.unackedBytes);
            l.dropping = true;
            return;
        }
    }
    if (l.dropping) {
        m_log.Line("broker %s: caught up; notifications go to the network again", l.key.c_str());
        l.dropping = false;
    }
    int mid = 0;
    const std::string topic = RepositoryTopic(repos);
    int rc = mosquitto_publish(l.mosq, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, false);
    if (rc != MOSQ_ERR_SUCCESS) {
        m_log.Line("broker %s: dropped a notification for the network: %s", l.key.c_str(), mosquitto_strerror(rc));
        return;
    }
    std::lock_guard<std::mutex> lock(l.unackedMutex);
    if (l.ackedEarly.erase(mid)) return;
    l.unacked[mid] = payload.size();
    l.unackedBytes += payload.size();
}

void MqttBridge::OnConnected(const std::shared_ptr<Link>& l, uint64_t attempt) {
    if (l->retired) return;
    l->up = true;
    l->upAttempt = attempt;
    l->failing = false;
    l->pendingSubs.clear();
    m_log.Line("broker %s: connected", l->key.c_str());
    // The sessions become BNET as their repositories' subscriptions are acknowledged.
    for (auto& kv : l->repos) Subscribe(*l, kv.first);
}

void MqttBridge::OnRefused(const std::shared_ptr<Link>& l, const std::string& why) {
    if (l->retired || l->failing) return;
    l->failing = true;
    m_log.Line("broker %s refused the connection (%s); retrying with backoff", l->key.c_str(), why.c_str());
}

void MqttBridge::OnDown(const std::shared_ptr<Link>& l, uint64_t attempt, const std::string& why) {
    if (l->retired) return;
    {
        // Whatever was in flight is the client library's to resend or forget.
        std::lock_guard<std::mutex> lock(l->unackedMutex);
        l->unacked.clear();
        l->ackedEarly.clear();
        l->unackedBytes = 0;
    }
    if (l->up && l->upAttempt == attempt) {
        l->up = false;
        for (auto& kv : l->repos) kv.second.acked = false;
        l->pendingSubs.clear();
        m_log.Line("broker %s: connection lost (%s); reconnecting with backoff", l->key.c_str(), why.c_str());
        if (m_router) m_router->LinkChanged(l->key);
    } else if (!l->failing) {
        l->failing = true;
        m_log.Line("broker %s unreachable (%s); retrying with backoff", l->key.c_str(), why.c_str());
    }
}

void MqttBridge::OnSubscribed(const std::shared_ptr<Link>& l, int mid, int qos) {
    if (l->retired || !l->up) return;
    auto it = l->pendingSubs.find(mid);
    if (it == l->pendingSubs.end()) return;
    const std::string repos = it->second;
    l->pendingSubs.erase(it);
    auto r = l->repos.find(repos);
    if (r == l->repos.end()) return;  // nobody wants it any more
    if (qos >= 128) {
        m_log.Line("broker %s refused a subscription; its clients stay BLOCAL", l->key.c_str());
        return;
    }
    r->second.acked = true;
    if (m_router) m_router->LinkChanged(l->key);
}

void MqttBridge::OnMessage(const std::shared_ptr<Link>& l, const std::string& topic, const std::string& payload) {
    if (l->retired || !m_router) return;
    auto t = l->topics.find(topic);
    if (t == l->topics.end()) return;  // a repository nobody here wants any more
    NetNotification n;
    if (!DecodePayload(payload.data(), payload.size(), &n) ||
        (n.code != BCMSG_NOTIFY && n.code != BCMSG_NOTIFYALL)) {
        m_log.Line("broker %s: dropped a message that is not a notification of ours (%zu bytes)", l->key.c_str(),
                   payload.size());
        return;
    }
    if (n.origin == m_origin) return;  // our own, back from the broker: delivered here already
    // Once each: a redelivered copy carries a number already seen on this topic.
    if (l->seen.size() >= kMaxSeen) l->seen.clear();
    auto ins = l->seen.emplace(n.origin + topic, n.seq);
    if (!ins.second) {
        if (n.seq <= ins.first->second) return;
        ins.first->second = n.seq;
    }
    m_router->DeliverFromNetwork(l->key, t->second, n.code, n.targets,
                                 CString(n.text.data(), static_cast<int>(n.text.size())));
}

void MqttBridge::OnFinished(const std::shared_ptr<Link>& l) {
    if (l->worker.joinable()) l->worker.join();  // it has returned: no wait
    m_retired.erase(std::remove(m_retired.begin(), m_retired.end(), l), m_retired.end());
}

}  // namespace lsrv
