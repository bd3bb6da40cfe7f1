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

#include "BrokerState.h"
#include "BrokerWire.h"
#include "Log.h"
#include "tarnmsg61/BcMsg.h"

namespace lsrv {

namespace {

constexpr int kLoopTimeoutMs = 100;  // how soon a broker thread sees that it must stop
constexpr int kFirstRetryMs = 200;
constexpr int kMaxRetryMs = 10000;

std::string Hex(const std::string& s) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
    return out;
}

constexpr std::chrono::seconds kOddityInterval(10);
constexpr std::chrono::seconds kFirstResubscribePause(1), kMaxResubscribePause(30);

}  // namespace

struct MqttBridge::Link : std::enable_shared_from_this<Link> {
    explicit Link(const std::string& origin) : state(origin) {}
    MqttBridge* bridge = nullptr;
    std::string key;
    BrokerAddress address;
    BrokerSettings settings;
    std::vector<BrokerAddress> nodes;  // where to connect, in turn: the address, or a cluster's nodes
    size_t firstNode = 0;
    std::string clientId;
    mosquitto* mosq = nullptr;
    std::thread worker;

    std::mutex stopMutex;
    std::condition_variable stopCv;
    bool stop = false;  // under stopMutex

    // The broker thread's own.
    uint64_t attempt = 0;
    bool connected = false;  // this attempt got a successful CONNACK
    std::string nodeText;    // the node of this attempt, for the log (several nodes only)

    // The io thread's own.
    BrokerState state;
    bool retired = false;
    // Publications dropped for want of a valid signature, or delivered with
    // a sequence number far from the mark, since the last line about them:
    // anyone who may publish could otherwise fill the log.
    unsigned long unsignedDrops = 0, forgedDrops = 0, staleDrops = 0, seqJumps = 0;
    std::chrono::steady_clock::time_point lastOddityLine{};
    uint64_t published = 0, received = 0, dropped = 0;  // for the status
    // Subscriptions the broker refused in a row, by repository: asked for
    // again after a growing pause, as a cluster that is recovering refuses
    // what it grants moments later.
    std::map<std::string, unsigned> refusals;

    // Both threads: what the broker has not acknowledged yet.
    std::mutex unackedMutex;
    UnackedLedger unacked;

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
// thread, serve the connection, and on any loss retry with backoff. With
// several nodes a lost or failed node is followed by the next one at once,
// so that a node's death costs one reconnect; the backoff waits only after
// every node has failed in a row.
void MqttBridge::Link::Run() {
    int retryMs = kFirstRetryMs;
    size_t node = firstNode, failedInRow = 0;
    while (!Stopping()) {
        const uint64_t a = ++attempt;
        connected = false;
        const BrokerAddress& at = nodes[node];
        nodeText = nodes.size() > 1 ? " through node " + at.Key() : "";
        // The credentials go to every node of the name, a password in clear
        // only to an address checked to be this machine's (resolved here,
        // off the io thread).
        std::string host;
        const std::string refusal = RefuseBroker(at, settings, ResolveHost, &host);
        int rc = refusal.empty() ? mosquitto_connect_async(mosq, host.c_str(), at.port, settings.keepalive)
                                 : MOSQ_ERR_INVAL;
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
        std::string why = !refusal.empty()        ? "not connecting: " + refusal
                          : rc == MOSQ_ERR_ERRNO ? std::string(std::strerror(errno))
                                                 : mosquitto_strerror(rc);
        if (nodes.size() > 1) why = "node " + at.Key() + ": " + why;
        if (connected) {
            retryMs = kFirstRetryMs;
            failedInRow = 0;
        }
        Post([a, why](const std::shared_ptr<Link>& l) { l->bridge->OnDown(l, a, why); });
        if (stopping) break;
        node = (node + 1) % nodes.size();
        if (++failedInRow < nodes.size()) continue;
        failedInRow = 0;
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
        l->Post([a, node = l->nodeText](const std::shared_ptr<MqttBridge::Link>& k) {
            k->bridge->OnConnected(k, a, node);
        });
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
    l->unacked.Acked(mid);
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
    auto l = std::make_shared<Link>(m_origin);
    l->bridge = this;
    l->key = broker;
    if (!ParseBroker(broker, &l->address)) return nullptr;
    l->settings = m_config.For(broker);
    l->nodes = l->settings.nodes;
    if (l->nodes.empty()) l->nodes.push_back(l->address);
    // Machines that share one configuration spread over the nodes.
    l->firstNode = static_cast<unsigned char>(m_origin[0]) % l->nodes.size();
    l->state.SetKey(l->settings.key);
    l->state.SetMaxAge(m_config.limits.payloadMaxAgeSeconds);
    l->clientId = "tarn-" + Hex(m_origin).substr(0, 12) + "-" + std::to_string(m_nextClient++);
    l->mosq = mosquitto_new(l->clientId.c_str(), true, l.get());
    if (!l->mosq) {
        m_log.Line("broker %s: cannot make a client: out of memory", broker.c_str());
        return nullptr;
    }
    mosquitto_threaded_set(l->mosq, true);
    // Small publications go at once instead of waiting for the last one's
    // acknowledgement (Nagle with delayed ACKs costs tens of milliseconds).
    mosquitto_int_option(l->mosq, MOSQ_OPT_TCP_NODELAY, 1);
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
        size_t open = 0;
        for (auto& kv : m_links) open += kv.second->retired ? 0 : 1;
        std::shared_ptr<Link> l;
        if (open >= static_cast<size_t>(m_config.maxBrokers))
            m_log.Line("broker %s: already %zu broker connections (max_brokers); its clients stay BLOCAL",
                       broker.c_str(), open);
        else
            l = Open(broker);
        if (!l) {
            // Counted all the same, so that Drop stays balanced; never up.
            auto dead = std::make_shared<Link>(m_origin);
            dead->bridge = this;
            dead->key = broker;
            dead->retired = true;
            l = dead;
        }
        it = m_links.emplace(broker, l).first;
    }
    Link& l = *it->second;
    if (l.state.Want(repos) && l.state.Up()) Subscribe(l, repos);
}

void MqttBridge::Drop(const std::string& broker, const std::string& repos) {
    auto it = m_links.find(broker);
    if (it == m_links.end()) return;
    std::shared_ptr<Link> l = it->second;
    const bool wasUp = l->state.Up();
    const BrokerState::Dropped d = l->state.Drop(repos);
    if (d.repos && wasUp) mosquitto_unsubscribe(l->mosq, nullptr, RepositoryTopic(repos).c_str());
    if (d.unused) {
        m_links.erase(it);
        if (!l->worker.joinable()) return;  // never opened
        m_log.Line("broker %s: no client uses it any more: closing", l->key.c_str());
        l->retired = true;
        l->RequestStop();
        m_retired.push_back(l);
    }
}

bool MqttBridge::IsUp(const std::string& broker, const std::string& repos) const {
    auto it = m_links.find(broker);
    return it != m_links.end() && it->second->state.IsUp(repos);
}

void MqttBridge::Subscribe(Link& l, const std::string& repos) {
    int mid = 0;
    int rc = mosquitto_subscribe(l.mosq, &mid, RepositoryTopic(repos).c_str(), 1);
    if (rc != MOSQ_ERR_SUCCESS) {
        m_log.Line("broker %s: cannot subscribe: %s", l.key.c_str(), mosquitto_strerror(rc));
        return;
    }
    l.state.Subscribing(mid, repos);
}

void MqttBridge::Publish(const std::string& broker, const std::string& repos, int code,
                         const std::set<std::string>& targets, const CString& text) {
    auto it = m_links.find(broker);
    if (it == m_links.end() || !it->second->state.Up()) return;
    Link& l = *it->second;
    const std::string topic = RepositoryTopic(repos);
    NetNotification n;
    n.origin = m_origin;
    n.seq = m_seqs.Next(topic);  // taken even if dropped below: the receivers count it missed
    n.code = code;
    if (code == BCMSG_NOTIFY) n.targets = targets;  // a 106 goes to all: its targets do not matter
    n.text.assign(text.GetString(), static_cast<size_t>(text.GetLength()));
    n.sentMs = NowMs();
    const std::string payload = EncodePayload(n, topic, l.settings.key);
    UnackedLedger::Admit admit;
    size_t count, bytes;
    {
        std::lock_guard<std::mutex> lock(l.unackedMutex);
        admit = l.unacked.Ask(payload.size());
        count = l.unacked.Count();
        bytes = l.unacked.Bytes();
    }
    switch (admit) {
    case UnackedLedger::Admit::kStartDropping:
        ++l.dropped;
        m_log.Line("broker %s: too slow, %zu notifications (%zu bytes) unacknowledged: dropping "
                   "notifications for the network until it catches up",
                   l.key.c_str(), count, bytes);
        return;
    case UnackedLedger::Admit::kDropping:
        ++l.dropped;
        return;
    case UnackedLedger::Admit::kCaughtUp:
        m_log.Line("broker %s: caught up; notifications go to the network again", l.key.c_str());
        break;
    case UnackedLedger::Admit::kPublish:
        break;
    }
    int mid = 0;
    int rc = mosquitto_publish(l.mosq, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, false);
    if (rc != MOSQ_ERR_SUCCESS) {
        ++l.dropped;
        m_log.Line("broker %s: dropped a notification for the network: %s", l.key.c_str(), mosquitto_strerror(rc));
        return;
    }
    ++l.published;
    std::lock_guard<std::mutex> lock(l.unackedMutex);
    l.unacked.Published(mid, payload.size());
}

void MqttBridge::OnConnected(const std::shared_ptr<Link>& l, uint64_t attempt, const std::string& node) {
    if (l->retired) return;
    const std::vector<std::string> repos = l->state.Connected(attempt);
    l->refusals.clear();  // a new connection asks for everything afresh
    m_log.Line("broker %s: connected%s", l->key.c_str(), node.c_str());
    // The sessions become BNET as their repositories' subscriptions are acknowledged.
    for (const std::string& r : repos) Subscribe(*l, r);
}

void MqttBridge::OnRefused(const std::shared_ptr<Link>& l, const std::string& why) {
    if (l->retired || !l->state.Refused()) return;
    m_log.Line("broker %s refused the connection (%s); retrying with backoff", l->key.c_str(), why.c_str());
}

void MqttBridge::OnDown(const std::shared_ptr<Link>& l, uint64_t attempt, const std::string& why) {
    if (l->retired) return;
    {
        std::lock_guard<std::mutex> lock(l->unackedMutex);
        l->unacked.Clear();
    }
    switch (l->state.End(attempt)) {
    case BrokerState::Ended::kLost:
        m_log.Line("broker %s: connection lost (%s); reconnecting with backoff", l->key.c_str(), why.c_str());
        if (m_router) m_router->LinkChanged(l->key);
        break;
    case BrokerState::Ended::kFirstFailure:
        m_log.Line("broker %s unreachable (%s); retrying with backoff", l->key.c_str(), why.c_str());
        break;
    case BrokerState::Ended::kFailureAgain:
        break;
    }
}

void MqttBridge::OnSubscribed(const std::shared_ptr<Link>& l, int mid, int qos) {
    if (l->retired) return;
    std::string repos;
    switch (l->state.Subscribed(mid, qos, &repos)) {
    case BrokerState::Subscription::kRefused: {
        const unsigned n = ++l->refusals[repos];
        const auto pause = std::min(kMaxResubscribePause, kFirstResubscribePause * (1u << std::min(n - 1, 5u)));
        if (n == 1)
            m_log.Line("broker %s refused a subscription; its clients stay BLOCAL until it is granted (asked for "
                       "again after %lld s, then less and less often)",
                       l->key.c_str(), static_cast<long long>(pause.count()));
        auto timer = std::make_shared<asio::steady_timer>(m_io, pause);
        timer->async_wait([timer, weak = std::weak_ptr<Link>(l), repos](const asio::error_code& ec) {
            const std::shared_ptr<Link> k = weak.lock();
            if (ec || !k || k->retired || !k->state.MaySubscribe(repos)) return;
            k->bridge->Subscribe(*k, repos);
        });
        break;
    }
    case BrokerState::Subscription::kGranted:
        if (l->refusals.erase(repos))
            m_log.Line("broker %s granted the subscription it had refused", l->key.c_str());
        if (m_router) m_router->LinkChanged(l->key);
        break;
    case BrokerState::Subscription::kIgnored:
        break;
    }
}

void MqttBridge::OnMessage(const std::shared_ptr<Link>& l, const std::string& topic, const std::string& payload) {
    if (l->retired || !m_router) return;
    NetNotification n;
    std::string repos;
    uint64_t missed = 0;
    const BrokerState::Inbound result = l->state.Receive(topic, payload, &n, &repos, &missed);
    switch (result) {
    case BrokerState::Inbound::kJumped:
        NoteOddity(*l, static_cast<int>(result));
        [[fallthrough]];
    case BrokerState::Inbound::kDeliver:
        if (missed) LogMissed(*l, repos, n, missed);
        ++l->received;
        m_router->DeliverFromNetwork(l->key, repos, n.code, n.targets,
                                     CString(n.text.data(), static_cast<int>(n.text.size())));
        break;
    case BrokerState::Inbound::kUnsigned:
    case BrokerState::Inbound::kForged:
    case BrokerState::Inbound::kStale:
        ++l->dropped;
        NoteOddity(*l, static_cast<int>(result));
        break;
    case BrokerState::Inbound::kMalformed:
        ++l->dropped;
        m_log.Line("broker %s: dropped a message that is not a notification of ours (%zu bytes)", l->key.c_str(),
                   payload.size());
        break;
    case BrokerState::Inbound::kUnwanted:
    case BrokerState::Inbound::kOwn:
    case BrokerState::Inbound::kRepeat:
        break;
    }
}

void MqttBridge::LogMissed(const Link& l, const std::string& repos, const NetNotification& n, uint64_t missed) {
    // Published while this link was down or its subscription was not yet
    // renewed, or dropped by the broker or the sender: its clients were
    // told BLOCAL for the first two.
    const std::string where = m_log.Verbose() ? " in repository \"" + repos + "\"" : "";
    m_log.Line("broker %s: missed %llu notification(s) from lserver %s%s (numbers %llu to %llu)", l.key.c_str(),
               static_cast<unsigned long long>(missed), Hex(n.origin).substr(0, 12).c_str(), where.c_str(),
               static_cast<unsigned long long>(n.seq - missed), static_cast<unsigned long long>(n.seq - 1));
}

void MqttBridge::NoteOddity(Link& l, int inbound) {
    switch (static_cast<BrokerState::Inbound>(inbound)) {
    case BrokerState::Inbound::kUnsigned: ++l.unsignedDrops; break;
    case BrokerState::Inbound::kForged: ++l.forgedDrops; break;
    case BrokerState::Inbound::kStale: ++l.staleDrops; break;
    default: ++l.seqJumps; break;
    }
    const auto now = std::chrono::steady_clock::now();
    if (l.lastOddityLine != std::chrono::steady_clock::time_point{} && now - l.lastOddityLine < kOddityInterval)
        return;
    l.lastOddityLine = now;
    if (l.unsignedDrops || l.forgedDrops)
        m_log.Line("broker %s: dropped %lu unsigned and %lu badly signed notification(s)", l.key.c_str(),
                   l.unsignedDrops, l.forgedDrops);
    if (l.staleDrops)
        m_log.Line("broker %s: dropped %lu notification(s) sent more than %g s ago, as far ahead, or before this "
                   "LServer started (replays, or clocks far apart)",
                   l.key.c_str(), l.staleDrops, m_config.limits.payloadMaxAgeSeconds);
    if (l.seqJumps)
        m_log.Line("broker %s: %lu notification(s) whose sequence number was more than %llu above its origin's "
                   "last: delivered all the same",
                   l.key.c_str(), l.seqJumps, static_cast<unsigned long long>(BrokerState::kSeqWindow));
    l.unsignedDrops = l.forgedDrops = l.staleDrops = l.seqJumps = 0;
}

void MqttBridge::Describe(std::vector<BrokerView>* out) const {
    for (const auto& kv : m_links) {
        const Link& l = *kv.second;
        BrokerView v;
        v.address = l.key;
        v.up = l.state.Up();
        v.users = l.state.Users();
        v.subscriptions = l.state.Subscriptions();
        v.published = l.published;
        v.received = l.received;
        v.dropped = l.dropped;
        out->push_back(std::move(v));
    }
}

void MqttBridge::OnFinished(const std::shared_ptr<Link>& l) {
    if (l->worker.joinable()) l->worker.join();  // it has returned: no wait
    m_retired.erase(std::remove(m_retired.begin(), m_retired.end(), l), m_retired.end());
}

}  // namespace lsrv
