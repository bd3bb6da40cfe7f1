#include "MqttBridge.h"

#include <mosquitto.h>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#else
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "BrokerState.h"
#include "BrokerWire.h"
#include "Log.h"
#include "Resequencer.h"
#include "Sha256.h"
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

// A link whose sent bytes or keep-alive probes go unanswered this long is
// dead, whatever the MQTT keep-alive: the kernel ends it (TCP_USER_TIMEOUT,
// with probes every second while idle), so that its clients are told
// BLOCAL within seconds of a cut. 1.5 s, not more: notifications may wait
// up to 0.5 s behind an unacknowledged publication before their bytes
// leave, and the clients must hear of a cut within 3 s of it.
constexpr int kDeadLinkMs = 1500;

void WatchForDeadLink(int fd) {
    if (fd < 0) return;
#ifdef _WIN32
    const SOCKET s = static_cast<SOCKET>(fd);
    // Probes every second while idle (the count is the system's), and sent
    // data given up after the dead-link time (TCP_MAXRT, in seconds: 5 in
    // Winsock, which mingw's headers lack).
    tcp_keepalive vals{1, 1000, 1000};
    DWORD got = 0;
    WSAIoctl(s, SIO_KEEPALIVE_VALS, &vals, sizeof vals, nullptr, 0, &got, nullptr, nullptr);
#ifndef TCP_MAXRT
    constexpr int TCP_MAXRT = 5;
#endif
    DWORD maxrt = (kDeadLinkMs + 999) / 1000;
    setsockopt(s, IPPROTO_TCP, TCP_MAXRT, reinterpret_cast<const char*>(&maxrt), sizeof maxrt);
#else
    int on = 1, idle = 1, interval = 1, probes = 2;
    unsigned int timeout = kDeadLinkMs;
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
    setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &timeout, sizeof timeout);
#endif
}

bool TimedOut(int err) {
#ifdef _WIN32
    return err == ETIMEDOUT || err == WSAETIMEDOUT;
#else
    return err == ETIMEDOUT;
#endif
}

// Why an attempt ended, in words: the cause, never the library's "Unknown error.".
std::string Why(int rc, int err, int keepalive) {
    char buf[96];
    switch (rc) {
    case MOSQ_ERR_ERRNO:
        if (TimedOut(err)) {
            std::snprintf(buf, sizeof buf, "no answer from the broker for %g s", kDeadLinkMs / 1000.0);
            return buf;
        }
        return std::strerror(err);
    case MOSQ_ERR_KEEPALIVE:
        std::snprintf(buf, sizeof buf, "no answer to the keep-alive ping within %d s", keepalive);
        return buf;
    case MOSQ_ERR_CONN_LOST: return "the broker closed the connection";
    case MOSQ_ERR_NO_CONN: return "not connected";
    default: break;
    }
    const char* text = mosquitto_strerror(rc);
    if (text && std::strcmp(text, "Unknown error.") != 0) return text;
    std::snprintf(buf, sizeof buf, "error %d of the MQTT client library", rc);
    return buf;
}

// Who this LServer is, the same at every start: its machine, its user and
// its port. Its broker sessions are named after it, so that a broker keeps
// one session per LServer across losses, moves and restarts.
std::string Identity(unsigned short port) {
    asio::error_code ec;
    std::string host = asio::ip::host_name(ec);
#ifdef _WIN32
    const char* user = std::getenv("USERNAME");
    const std::string who = user ? user : "";
#else
    const std::string who = std::to_string(static_cast<unsigned long>(getuid()));
#endif
    return host + "\n" + who + "\n" + std::to_string(port);
}

// What every client object of a broker needs before it connects: no
// Nagle's delay, the credentials, TLS. False (with *error) for TLS
// settings the library refuses: never a plain connection instead.
bool Configure(mosquitto* m, const BrokerSettings& s, bool tls, std::string* error) {
    // Small publications go at once instead of waiting for the last one's
    // acknowledgement (Nagle with delayed ACKs costs tens of milliseconds).
    mosquitto_int_option(m, MOSQ_OPT_TCP_NODELAY, 1);
    if (!s.username.empty() &&
        mosquitto_username_pw_set(m, s.username.c_str(), s.password.empty() ? nullptr : s.password.c_str()) !=
            MOSQ_ERR_SUCCESS) {
        *error = "the configured credentials were not accepted by the client library";
        return false;
    }
    if (!tls) return true;
    auto opt = [](const std::string& v) { return v.empty() ? nullptr : v.c_str(); };
    int rc = MOSQ_ERR_SUCCESS;
    const bool own = !s.cafile.empty() || !s.capath.empty();
    // Without trust anchors of its own: the system's (tls_set wants one of the two).
    if (!own) rc = mosquitto_int_option(m, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
    if (rc == MOSQ_ERR_SUCCESS && (own || !s.certfile.empty() || !s.keyfile.empty()))
        rc = mosquitto_tls_set(m, opt(s.cafile), own ? opt(s.capath) : "/etc/ssl/certs", opt(s.certfile),
                               opt(s.keyfile), nullptr);
    if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_insecure_set(m, s.insecure);
    if (rc != MOSQ_ERR_SUCCESS) {
        *error = std::string("the TLS settings are not usable (") + mosquitto_strerror(rc) + ")";
        return false;
    }
    return true;
}

constexpr size_t kMaxMissedRows = 256;
constexpr size_t kMaxBatch = 1024, kMaxBatchBytes = 256 << 10;  // notifications and text bytes in one publication  // (repository, origin) pairs in the status
constexpr std::chrono::seconds kOddityInterval(10);
// The longest a topic's notifications wait behind its publication in flight.
constexpr std::chrono::milliseconds kMaxHold(500);
constexpr std::chrono::seconds kFirstResubscribePause(1), kMaxResubscribePause(30);

}  // namespace

struct MqttBridge::Link : std::enable_shared_from_this<Link> {
    Link(asio::io_context& io, const std::string& origin) : state(origin), holdTimer(io), orderTimer(io) {}
    MqttBridge* bridge = nullptr;
    std::string key;
    BrokerAddress address;
    BrokerSettings settings;
    std::vector<BrokerAddress> nodes;  // where to connect, in turn: the address, or a cluster's nodes
    size_t firstNode = 0;
    std::string clientId;
    mosquitto* mosq = nullptr;
    std::thread worker;
    bool persistent = false;  // the broker keeps our session across losses (session_expiry > 0)

    std::mutex stopMutex;
    std::condition_variable stopCv;
    bool stop = false;  // under stopMutex

    // The broker thread's own.
    uint64_t attempt = 0;
    bool connected = false;  // this attempt got a successful CONNACK
    std::string nodeText;    // the node of this attempt, for the log (several nodes only)
    // The next connection first ends whatever session the broker holds for
    // our id: at the first one, and after a loss longer than the expiry.
    bool discardSession = true;
    std::chrono::steady_clock::time_point lostAt{};

    // The io thread's own.
    BrokerState state;
    Resequencer order;  // each origin's publications back in its order before they are judged
    // Notifications to publish at the end of this turn of the loop, by topic.
    std::map<std::string, std::vector<NetNotification>> pending;
    bool flushPosted = false;
    // Each topic's publication the broker has not acknowledged yet, and the
    // reverse: what a topic is given meanwhile waits and goes as one batch
    // at the acknowledgement, so that a broker that slows down gets fewer,
    // larger publications instead of a growing backlog.
    std::map<std::string, int> inFlight;
    std::map<int, std::string> inFlightTopic;
    asio::steady_timer holdTimer;  // bounds that wait
    bool holdTimerArmed = false;
    asio::steady_timer orderTimer;
    bool orderTimerArmed = false;
    bool retired = false;
    // Publications dropped for want of a valid signature, or delivered with
    // a sequence number far from the mark, since the last line about them:
    // anyone who may publish could otherwise fill the log.
    unsigned long unsignedDrops = 0, forgedDrops = 0, staleDrops = 0, seqJumps = 0;
    std::chrono::steady_clock::time_point lastOddityLine{};
    uint64_t published = 0, received = 0, dropped = 0;  // for the status
    // What the sequence numbers showed missing, by repository and origin
    // (hex), for the status; bounded, the rest under "others".
    uint64_t missed = 0;
    std::map<std::pair<std::string, std::string>, uint64_t> missedBy;
    // Subscriptions the broker refused in a row, by repository: asked for
    // again after a growing pause, as a cluster that is recovering refuses
    // what it grants moments later.
    std::map<std::string, unsigned> refusals;
    // Repositories left while the link was down: the broker's session still
    // holds their subscriptions, which go at the next connection.
    std::set<std::string> unsubscribeLater;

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
    // Connects once with a clean session and leaves: the broker forgets
    // what it kept for our id. False (with *why) when that failed.
    bool DiscardSession(const BrokerAddress& at, const std::string& host, std::string* why);
};

// The broker thread: connect (name resolution and all) without the io
// thread, serve the connection, and on any loss retry with backoff. With
// several nodes a lost or failed node is followed by the next one at once,
// so that a node's death costs one reconnect; the backoff waits only after
// every node has failed in a row.
void MqttBridge::Link::Run() {
    int retryMs = kFirstRetryMs;
    size_t node = firstNode, failedInRow = 0;
    const auto expiry = std::chrono::seconds(settings.sessionExpiry);
    while (!Stopping()) {
        const uint64_t a = ++attempt;
        connected = false;
        const BrokerAddress& at = nodes[node];
        nodeText = nodes.size() > 1 ? " through node " + at.Key() : "";
        if (persistent && lostAt != std::chrono::steady_clock::time_point{} &&
            std::chrono::steady_clock::now() - lostAt > expiry)
            discardSession = true;
        // The credentials go to every node of the name, a password in clear
        // only to an address checked to be this machine's (resolved here,
        // off the io thread).
        std::string why, host;
        const std::string refusal = RefuseBroker(at, settings, ResolveHost, &host);
        int rc = MOSQ_ERR_SUCCESS, err = 0;
        if (!refusal.empty()) {
            why = "not connecting: " + refusal;
            rc = MOSQ_ERR_INVAL;
        } else if (persistent && discardSession) {
            if (DiscardSession(at, host, &why)) discardSession = false;
            else rc = MOSQ_ERR_UNKNOWN;
        }
        if (rc == MOSQ_ERR_SUCCESS) {
            rc = mosquitto_connect_async(mosq, host.c_str(), at.port, settings.keepalive);
            err = errno;
        }
        if (rc == MOSQ_ERR_SUCCESS) {
            WatchForDeadLink(mosquitto_socket(mosq));
            while (!Stopping()) {
                rc = mosquitto_loop(mosq, kLoopTimeoutMs, 1);
                err = errno;
                if (rc != MOSQ_ERR_SUCCESS) break;
            }
        }
        const bool stopping = Stopping();
        if (stopping && rc == MOSQ_ERR_SUCCESS) {
            mosquitto_disconnect(mosq);
            mosquitto_loop(mosq, kLoopTimeoutMs, 1);  // sends the DISCONNECT
        }
        if (why.empty()) why = Why(rc, err, settings.keepalive);
        if (nodes.size() > 1) why = "node " + at.Key() + ": " + why;
        if (connected) {
            retryMs = kFirstRetryMs;
            failedInRow = 0;
            lostAt = std::chrono::steady_clock::now();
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

bool MqttBridge::Link::DiscardSession(const BrokerAddress& at, const std::string& host, std::string* why) {
    struct Outcome {
        int connack = -1;  // -1: none yet
    } outcome;
    mosquitto* m = mosquitto_new(clientId.c_str(), true, &outcome);
    if (!m) {
        *why = "out of memory";
        return false;
    }
    std::string error;
    if (!Configure(m, settings, address.tls, &error)) {
        mosquitto_destroy(m);
        *why = error;
        return false;
    }
    mosquitto_connect_callback_set(m, [](mosquitto*, void* obj, int rc) { static_cast<Outcome*>(obj)->connack = rc; });
    int rc = mosquitto_connect_async(m, host.c_str(), at.port, settings.keepalive);
    int err = errno;
    if (rc == MOSQ_ERR_SUCCESS) {
        WatchForDeadLink(mosquitto_socket(m));
        // A broker that takes the connection and never answers is given
        // the keep-alive, as on the session's own connection.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(settings.keepalive);
        while (outcome.connack < 0 && !Stopping() && std::chrono::steady_clock::now() < until) {
            rc = mosquitto_loop(m, kLoopTimeoutMs, 1);
            err = errno;
            if (rc != MOSQ_ERR_SUCCESS) break;
        }
        if (outcome.connack < 0 && rc == MOSQ_ERR_SUCCESS) rc = MOSQ_ERR_KEEPALIVE;
    }
    const bool done = outcome.connack == 0;
    if (done) {
        mosquitto_disconnect(m);
        mosquitto_loop(m, kLoopTimeoutMs, 1);  // sends the DISCONNECT
    } else if (outcome.connack > 0) {
        *why = std::string("refused: ") + mosquitto_connack_string(outcome.connack);
    } else {
        *why = Why(rc, err, settings.keepalive);
    }
    mosquitto_destroy(m);
    return done;
}

namespace {

MqttBridge::Link* Of(void* obj) { return static_cast<MqttBridge::Link*>(obj); }

void OnConnectCb(mosquitto*, void* obj, int rc, int flags) {
    auto* l = Of(obj);
    if (rc == 0) {
        l->connected = true;
        const uint64_t a = l->attempt;
        const bool resumed = l->persistent && (flags & 1);  // CONNACK: session present
        l->Post([a, node = l->nodeText, resumed](const std::shared_ptr<MqttBridge::Link>& k) {
            k->bridge->OnConnected(k, a, node, resumed);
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
    {
        std::lock_guard<std::mutex> lock(l->unackedMutex);
        l->unacked.Acked(mid);
    }
    l->Post([mid](const std::shared_ptr<MqttBridge::Link>& k) { k->bridge->OnPublished(k, mid); });
}

}  // namespace

MqttBridge::MqttBridge(asio::io_context& io, Log& log, NetConfig config)
    : m_io(io), m_log(log), m_config(std::move(config)) {
    mosquitto_lib_init();
    std::random_device rd;
    for (size_t i = 0; i < kOriginSize; ++i) m_origin.push_back(static_cast<char>(rd() & 0xff));
    m_identity = Identity(0);
}

void MqttBridge::SetPort(unsigned short port) { m_identity = Identity(port); }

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
    auto l = std::make_shared<Link>(m_io, m_origin);
    l->bridge = this;
    l->key = broker;
    if (!ParseBroker(broker, &l->address)) return nullptr;
    l->settings = m_config.For(broker);
    l->nodes = l->settings.nodes;
    if (l->nodes.empty()) l->nodes.push_back(l->address);
    // Machines that share one configuration spread over the nodes.
    l->firstNode = static_cast<unsigned char>(m_origin[0]) % l->nodes.size();
    l->state.SetKey(l->settings.key);
    const BrokerSettings& s = l->settings;
    l->persistent = s.sessionExpiry > 0;
    // One id per LServer and broker name, the same at every start, so that
    // the broker's session for it outlives a loss or a move to another node.
    l->clientId = "tarn-" + Sha256Hex(m_identity + "\n" + broker).substr(0, 16);
    l->state.SetMaxAge(m_config.limits.payloadMaxAgeSeconds);
    l->mosq = mosquitto_new(l->clientId.c_str(), !l->persistent, l.get());
    if (!l->mosq) {
        m_log.Line("broker %s: cannot make a client: out of memory", broker.c_str());
        return nullptr;
    }
    mosquitto_threaded_set(l->mosq, true);
    mosquitto_connect_with_flags_callback_set(l->mosq, OnConnectCb);
    mosquitto_subscribe_callback_set(l->mosq, OnSubscribeCb);
    mosquitto_message_callback_set(l->mosq, OnMessageCb);
    mosquitto_publish_callback_set(l->mosq, OnPublishCb);
    std::string error;
    if (!Configure(l->mosq, s, l->address.tls, &error)) {
        m_log.Line("broker %s: %s: no network link", broker.c_str(), error.c_str());
        mosquitto_destroy(l->mosq);
        return nullptr;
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
            auto dead = std::make_shared<Link>(m_io, m_origin);
            dead->bridge = this;
            dead->key = broker;
            dead->retired = true;
            l = dead;
        }
        it = m_links.emplace(broker, l).first;
    }
    Link& l = *it->second;
    if (l.state.Want(repos)) {
        l.unsubscribeLater.erase(repos);
        if (l.state.Up()) Subscribe(l, repos);
    }
}

void MqttBridge::Drop(const std::string& broker, const std::string& repos) {
    auto it = m_links.find(broker);
    if (it == m_links.end()) return;
    std::shared_ptr<Link> l = it->second;
    // What its users published this turn goes while the link still has them.
    if (!l->pending.empty()) Flush(*l, true);
    const bool wasUp = l->state.Up();
    const BrokerState::Dropped d = l->state.Drop(repos);
    if (d.repos && wasUp) mosquitto_unsubscribe(l->mosq, nullptr, RepositoryTopic(repos).c_str());
    else if (d.repos && l->persistent && !d.unused) l->unsubscribeLater.insert(repos);
    if (d.repos) l->order.Forget(RepositoryTopic(repos));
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
    const std::shared_ptr<Link>& l = it->second;
    const std::string topic = RepositoryTopic(repos);
    NetNotification n;
    n.origin = m_origin;
    n.seq = m_seqs.Next(topic);  // taken even if dropped below: the receivers count it missed
    n.code = code;
    if (code == BCMSG_NOTIFY) n.targets = targets;  // a 106 goes to all: its targets do not matter
    n.text.assign(text.GetString(), static_cast<size_t>(text.GetLength()));
    n.sentMs = NowMs();
    // What this turn of the loop publishes on a topic goes out as one
    // publication, once the turn's other work is done (or, while the
    // topic's last one is unacknowledged, with what follows it).
    l->pending[topic].push_back(std::move(n));
    if (l->flushPosted) return;
    l->flushPosted = true;
    asio::post(m_io, [weak = std::weak_ptr<Link>(l)] {
        if (auto k = weak.lock()) k->bridge->Flush(*k);
    });
}

void MqttBridge::Flush(Link& l, bool all) {
    l.flushPosted = false;
    if (l.retired || !l.state.Up()) {  // its clients were told BLOCAL
        l.pending.clear();
        return;
    }
    bool held = false;
    for (auto it = l.pending.begin(); it != l.pending.end();) {
        std::vector<NetNotification>& waiting = it->second;
        size_t waitingBytes = 0;
        for (const NetNotification& n : waiting) waitingBytes += n.text.size();
        // Behind a publication in flight a topic waits, until a batch is full.
        if (!all && l.inFlight.count(it->first) && waiting.size() < kMaxBatch && waitingBytes < kMaxBatchBytes) {
            held = true;
            ++it;
            continue;
        }
        const std::string topic = it->first;
        std::vector<NetNotification> taken;
        taken.swap(waiting);
        it = l.pending.erase(it);
        for (size_t from = 0; from < taken.size();) {
            // A batch stops at a bound, so that one publication stays small
            // next to the message limit.
            size_t to = from, bytes = 0;
            while (to < taken.size() &&
                   (to == from || (to - from < kMaxBatch && bytes + taken[to].text.size() <= kMaxBatchBytes)))
                bytes += taken[to++].text.size();
            std::string payload;
            if (to - from == 1) {
                payload = EncodePayload(taken[from], topic, l.settings.key);
            } else {
                std::vector<NetNotification> batch(std::make_move_iterator(taken.begin() + static_cast<long>(from)),
                                                   std::make_move_iterator(taken.begin() + static_cast<long>(to)));
                payload = EncodeBatch(batch, topic, l.settings.key);
            }
            const int mid = PublishPayload(l, topic, payload, to - from);
            if (mid != 0) {
                auto old = l.inFlight.find(topic);
                if (old != l.inFlight.end()) l.inFlightTopic.erase(old->second);
                l.inFlight[topic] = mid;
                l.inFlightTopic[mid] = topic;
            }
            from = to;
        }
    }
    if (held && !l.holdTimerArmed) {
        l.holdTimerArmed = true;
        l.holdTimer.expires_after(kMaxHold);
        l.holdTimer.async_wait([weak = std::weak_ptr<Link>(l.shared_from_this())](const asio::error_code& ec) {
            const std::shared_ptr<Link> k = weak.lock();
            if (ec || !k) return;
            k->holdTimerArmed = false;
            if (!k->pending.empty()) k->bridge->Flush(*k, true);
        });
    }
}

void MqttBridge::OnPublished(const std::shared_ptr<Link>& l, int mid) {
    auto it = l->inFlightTopic.find(mid);
    if (it == l->inFlightTopic.end()) return;
    const std::string topic = it->second;
    l->inFlightTopic.erase(it);
    l->inFlight.erase(topic);
    if (l->pending.count(topic)) Flush(*l);
}

int MqttBridge::PublishPayload(Link& l, const std::string& topic, const std::string& payload, size_t notes) {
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
        l.dropped += notes;
        m_log.Line("broker %s: too slow, %zu publications (%zu bytes) unacknowledged: dropping "
                   "notifications for the network until it catches up",
                   l.key.c_str(), count, bytes);
        return 0;
    case UnackedLedger::Admit::kDropping:
        l.dropped += notes;
        return 0;
    case UnackedLedger::Admit::kCaughtUp:
        m_log.Line("broker %s: caught up; notifications go to the network again", l.key.c_str());
        break;
    case UnackedLedger::Admit::kPublish:
        break;
    }
    int mid = 0;
    int rc = mosquitto_publish(l.mosq, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, false);
    // Not connected: the client library has queued the publication (QoS 1,
    // under the mid it gave) and sends it on its next connection, so it is
    // published, not dropped.
    if (rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_NO_CONN) {
        l.dropped += notes;
        m_log.Line("broker %s: dropped %zu notification(s) for the network: %s", l.key.c_str(), notes,
                   mosquitto_strerror(rc));
        return 0;
    }
    l.published += notes;
    std::lock_guard<std::mutex> lock(l.unackedMutex);
    l.unacked.Published(mid, payload.size());
    return mid;
}

void MqttBridge::OnConnected(const std::shared_ptr<Link>& l, uint64_t attempt, const std::string& node,
                              bool resumed) {
    if (l->retired) return;
    const std::vector<std::string> repos = l->state.Connected(attempt, resumed);
    l->refusals.clear();  // a new connection asks for everything afresh
    m_log.Line("broker %s: connected%s%s", l->key.c_str(), node.c_str(),
               resumed ? " (session resumed: what was published meanwhile follows)" : "");
    for (const std::string& r : l->unsubscribeLater)
        mosquitto_unsubscribe(l->mosq, nullptr, RepositoryTopic(r).c_str());
    l->unsubscribeLater.clear();
    // Held subscriptions are up at once.
    if (resumed && m_router) m_router->LinkChanged(l->key);
    // The sessions become BNET as their repositories' subscriptions are acknowledged.
    for (const std::string& r : repos) Subscribe(*l, r);
}

void MqttBridge::OnRefused(const std::shared_ptr<Link>& l, const std::string& why) {
    if (l->retired || !l->state.Refused()) return;
    m_log.Line("broker %s refused the connection (%s); retrying with backoff", l->key.c_str(), why.c_str());
}

void MqttBridge::OnDown(const std::shared_ptr<Link>& l, uint64_t attempt, const std::string& why) {
    if (l->retired) return;
    // Taken while the link was up: to the client library, which sends it
    // again on the next connection of a kept session, as if published at once.
    if (!l->pending.empty()) Flush(*l, true);
    // Acknowledgements of this connection's publications may never come.
    l->inFlight.clear();
    l->inFlightTopic.clear();
    if (!l->persistent) {
        // A clean session's unacknowledged publications are the client
        // library's now; a kept one's are sent again, and acknowledged, on
        // the next connection.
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
    // Back in each origin's order first: a broker that fails over may
    // redeliver late what a dead connection of ours held.
    std::vector<NetNotification> all;
    switch (CheckPayloads(payload.data(), payload.size(), topic, l->settings.key, &all)) {
    case PayloadCheck::kOk: break;
    case PayloadCheck::kUnsigned:
    case PayloadCheck::kBadSignature:
    case PayloadCheck::kMalformed:
        Judge(l, topic, payload);  // dropped there, and counted if its topic is wanted
        return;
    }
    std::vector<Resequencer::Item> ready;
    for (NetNotification& n : all) l->order.Push(topic, std::move(n), Resequencer::Clock::now(), &ready);
    for (auto& item : ready) Take(l, item.topic, &item.n);
    ArmOrderTimer(l);
}

void MqttBridge::ArmOrderTimer(const std::shared_ptr<Link>& l) {
    if (!l->order.Holding() || l->orderTimerArmed) return;
    l->orderTimerArmed = true;
    l->orderTimer.expires_at(l->order.NextDeadline());
    l->orderTimer.async_wait([weak = std::weak_ptr<Link>(l)](const asio::error_code& ec) {
        const std::shared_ptr<Link> k = weak.lock();
        if (ec || !k) return;
        k->orderTimerArmed = false;
        if (k->retired) return;
        // While the link is down what is held waits on: it is delivered
        // once the kept session is back.
        if (k->state.Up()) {
            std::vector<Resequencer::Item> ready;
            k->order.Expire(Resequencer::Clock::now(), &ready);
            for (auto& item : ready) k->bridge->Take(k, item.topic, &item.n);
        }
        if (k->order.Holding() && !k->state.Up()) {
            k->orderTimerArmed = true;
            k->orderTimer.expires_after(std::chrono::milliseconds(100));
            k->orderTimer.async_wait([weak2 = std::weak_ptr<Link>(k)](const asio::error_code& e) {
                const std::shared_ptr<Link> j = weak2.lock();
                if (e || !j) return;
                j->orderTimerArmed = false;
                j->bridge->ArmOrderTimer(j);
            });
            return;
        }
        k->bridge->ArmOrderTimer(k);
    });
}

void MqttBridge::Judge(const std::shared_ptr<Link>& l, const std::string& topic, const std::string& payload) {
    NetNotification n;
    std::string repos;
    uint64_t missed = 0;
    const BrokerState::Inbound result = l->state.Receive(topic, payload, &n, &repos, &missed);
    Act(l, static_cast<int>(result), n, repos, missed, payload.size());
}

void MqttBridge::Take(const std::shared_ptr<Link>& l, const std::string& topic, NetNotification* n) {
    std::string repos;
    uint64_t missed = 0;
    const BrokerState::Inbound result = l->state.Take(topic, n, &repos, &missed);
    Act(l, static_cast<int>(result), *n, repos, missed, n->text.size());
}

void MqttBridge::Act(const std::shared_ptr<Link>& l, int inbound, const NetNotification& n, const std::string& repos,
                     uint64_t missed, size_t bytes) {
    const auto result = static_cast<BrokerState::Inbound>(inbound);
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
                   bytes);
        break;
    case BrokerState::Inbound::kUnwanted:
    case BrokerState::Inbound::kOwn:
    case BrokerState::Inbound::kRepeat:
        break;
    }
}

void MqttBridge::LogMissed(Link& l, const std::string& repos, const NetNotification& n, uint64_t missed) {
    // Published while this link was down or its subscription was not yet
    // renewed, or dropped by the broker or the sender: its clients were
    // told BLOCAL for the first two.
    const std::string origin = Hex(n.origin).substr(0, 12);
    l.missed += missed;
    auto key = std::make_pair(repos, origin);
    if (l.missedBy.size() >= kMaxMissedRows && !l.missedBy.count(key)) key = std::make_pair(std::string(), std::string("others"));
    l.missedBy[key] += missed;
    m_log.Line("broker %s: missed %llu notification(s) from lserver %s in repository \"%s\" (numbers %llu to %llu)",
               l.key.c_str(), static_cast<unsigned long long>(missed), origin.c_str(), repos.c_str(),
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
        v.missed = l.missed;
        for (const auto& m : l.missedBy) v.missedBy.push_back({m.first.first, m.first.second, m.second});
        out->push_back(std::move(v));
    }
}

void MqttBridge::OnFinished(const std::shared_ptr<Link>& l) {
    if (l->worker.joinable()) l->worker.join();  // it has returned: no wait
    m_retired.erase(std::remove(m_retired.begin(), m_retired.end(), l), m_retired.end());
}

}  // namespace lsrv
