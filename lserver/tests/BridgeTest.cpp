// The network link: two LServers on two ports stand for two machines and
// exchange notifications through a real mosquitto broker on 127.0.0.1.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include <mosquitto.h>

#include "BrokerWire.h"
#include "tarnmsg61/Frame.h"
#include "tarnmsg61/TarnMsg.h"
#include "Support.h"

using namespace lsrvtest;

namespace {

constexpr const char kMosquitto[] = "/usr/sbin/mosquitto";

// A mosquitto of our own on 127.0.0.1, under `timeout` so that it ends by
// itself even if this test program dies.
class Broker {
public:
    // The port is held (shared) for the broker's life: nobody else can
    // take it, also while mosquitto is stopped, so whoever listens there is
    // our mosquitto.
    explicit Broker(std::string extra = "")
        : m_held(tk::LoopbackAddress(), /*shared=*/true), m_port(static_cast<unsigned short>(m_held.Port())),
          m_dir(TempDir()), m_extra(std::move(extra)) {
        std::ofstream(m_dir + "/mosquitto.conf") << "listener " << m_port << " 127.0.0.1\n"
                                                 << "persistence false\nlog_dest stderr\n"
                                                 << (m_extra.empty() ? "allow_anonymous true\n" : m_extra);
        if (!Start()) throw std::runtime_error("mosquitto did not start: " + ReadFile(m_dir + "/mosquitto.log"));
    }
    ~Broker() { Stop(); }
    bool Start() {
        m_pid = Spawn({"/usr/bin/timeout", "120", kMosquitto, "-c", m_dir + "/mosquitto.conf"}, {}, "",
                      m_dir + "/mosquitto.log");
        if (tk::WaitListening(tk::LoopbackAddress(), m_port) && tk::Alive(m_pid)) return true;
        Stop();
        return false;
    }
    void Stop() {
        if (m_pid <= 0) return;
        tk::Stop(m_pid);
        m_pid = -1;
    }
    unsigned short Port() const { return m_port; }
    std::string Address() const { return "127.0.0.1:" + std::to_string(m_port); }

private:
    PortHold m_held;
    unsigned short m_port;
    std::string m_dir, m_extra;
    pid_t m_pid = -1;
};

// A raw client that keeps what it reads: broadcast texts and state words.
struct Peer {
    Peer(unsigned short port, const std::string& repos, std::vector<std::string> targets, const std::string& server)
        : c(port) {
        c.Repos(repos);
        for (auto& t : targets) c.AddTarget(t);
        if (!server.empty()) {
            tagBCSERVERMSG m;
            m.nType = BCMSG_SELECTSERVER;
            m.strServer = server.c_str();
            c.Send(m);
        }
    }
    template <class Pred>
    bool Until(Pred pred, Ms bound = Ms(15000)) {
        auto end = std::chrono::steady_clock::now() + bound;
        while (!pred()) {
            auto left = std::chrono::duration_cast<Ms>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            auto m = c.Next(std::min(left, Ms(50)));
            if (!m) continue;
            if (m->nType == BCMSG_BROADCAST) {
                const CString& t = static_cast<tagBCNOTIFYMSG*>(m.get())->strText;
                texts.emplace_back(t.GetString(), static_cast<size_t>(t.GetLength()));
            } else if (m->nType == BCMSG_STATE) {
                states.emplace_back(static_cast<tagBCSTATEMSG*>(m.get())->strState.GetString());
            }
        }
        return true;
    }
    bool WaitState(const std::string& word) {
        return Until([&] { return !states.empty() && states.back() == word; });
    }
    bool WaitText(const std::string& text) {
        return Until([&] { return std::find(texts.begin(), texts.end(), text) != texts.end(); });
    }
    // Asks for BNET and waits until it is granted.
    bool Net() {
        c.State("BNET");
        return WaitState("BNET");
    }
    RawClient c;
    std::vector<std::string> texts, states;
};

class Net : public ::testing::Test {
protected:
    void SetUp() override {
        if (access(kMosquitto, X_OK) != 0) GTEST_SKIP() << kMosquitto << " is missing (Debian package mosquitto)";
        broker = std::make_unique<Broker>();
        config = TempDir() + "/lserver.conf";
        std::ofstream(config) << "# test\nusername = tarn-test\npassword = " << kPassword << "\n"
                              << "passwd = " << kPassword << "\n";  // a misspelt key: its value is not echoed
        chmod(config.c_str(), 0644);
        a = std::make_unique<LServer>(std::vector<std::string>{"--config", config, "--verbose"});
        b = std::make_unique<LServer>(std::vector<std::string>{"--config", config, "--verbose"});
    }

    std::unique_ptr<Peer> OnA(const std::string& repos, std::vector<std::string> targets, bool server = true) {
        return std::make_unique<Peer>(a->Port(), repos, targets, server ? broker->Address() : "");
    }
    std::unique_ptr<Peer> OnB(const std::string& repos, std::vector<std::string> targets, bool server = true) {
        return std::make_unique<Peer>(b->Port(), repos, targets, server ? broker->Address() : "");
    }

    static constexpr const char* kPassword = "pw-7f3a-never-logged";
    std::unique_ptr<Broker> broker;
    std::string config;
    std::unique_ptr<LServer> a, b;
};

// A bare MQTT client of the test's own on the broker: publishes exact
// payloads, or takes the first one published on a topic.
class RawMqtt {
public:
    explicit RawMqtt(unsigned short port) {
        mosquitto_lib_init();
        m_mosq = mosquitto_new(nullptr, true, this);
        if (!m_mosq || mosquitto_connect(m_mosq, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS)
            throw std::runtime_error("cannot reach the test broker");
        mosquitto_message_callback_set(m_mosq, [](mosquitto*, void* obj, const mosquitto_message* m) {
            auto* self = static_cast<RawMqtt*>(obj);
            ++self->m_count;
            if (self->m_got.empty() && m->payloadlen > 0)
                self->m_got.assign(static_cast<const char*>(m->payload), static_cast<size_t>(m->payloadlen));
        });
        mosquitto_publish_callback_set(m_mosq, [](mosquitto*, void* obj, int) { ++static_cast<RawMqtt*>(obj)->m_acked; });
        mosquitto_subscribe_callback_set(m_mosq, [](mosquitto*, void* obj, int, int, const int*) {
            static_cast<RawMqtt*>(obj)->m_subscribed = true;
        });
    }
    ~RawMqtt() {
        if (m_mosq) {
            mosquitto_disconnect(m_mosq);
            mosquitto_destroy(m_mosq);
        }
        mosquitto_lib_cleanup();
    }
    bool Publish(const std::string& topic, const std::string& payload) {
        const int before = m_acked;
        if (mosquitto_publish(m_mosq, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1,
                              false) != MOSQ_ERR_SUCCESS)
            return false;
        return Loop([&] { return m_acked > before; });
    }
    bool Subscribe(const std::string& topic) {
        return mosquitto_subscribe(m_mosq, nullptr, topic.c_str(), 1) == MOSQ_ERR_SUCCESS &&
               Loop([&] { return m_subscribed; });
    }
    // Publications received so far, after serving the connection a while.
    int Received(Ms settle) {
        const auto end = std::chrono::steady_clock::now() + settle;
        Loop([&] { return std::chrono::steady_clock::now() > end; }, settle + Ms(1000));
        return m_count;
    }
    // The first payload that arrived on the subscription.
    bool First(std::string* payload) {
        if (!Loop([&] { return !m_got.empty(); })) return false;
        *payload = m_got;
        return true;
    }

private:
    template <class Pred>
    bool Loop(Pred done, Ms bound = Ms(10000)) {
        auto end = std::chrono::steady_clock::now() + bound;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            mosquitto_loop(m_mosq, 50, 1);
        }
        return true;
    }
    mosquitto* m_mosq = nullptr;
    std::string m_got;
    int m_count = 0;
    int m_acked = 0;
    bool m_subscribed = false;
};

lsrv::NetNotification Forged(const std::string& origin, uint64_t seq, const std::string& text) {
    lsrv::NetNotification n;
    n.origin = origin;
    n.seq = seq;
    n.code = BCMSG_NOTIFYALL;
    n.text = text;
    n.sentMs = lsrv::NowMs();
    return n;
}

TEST_F(Net, NetworkCodesReachTheOtherMachinesBnetClientsOnce) {
    auto s = OnA("r", {"t1"});
    auto a2 = OnA("r", {"t1"});  // the sender's machine: local copies only, no echo
    auto n1 = OnB("r", {"t1"});
    auto n2 = OnB("r", {"t9"});  // shares no target
    auto other = OnB("r2", {"t1"});
    auto local = OnB("r", {"t1"});
    auto off = OnB("r", {"t1"});
    for (Peer* p : {s.get(), a2.get(), n1.get(), n2.get(), other.get()}) ASSERT_TRUE(p->Net()) << a->LogText();
    local->c.State("BLOCAL");
    off->c.State("BOFF");
    local->c.Sync("BLOCAL");
    off->c.Sync("BOFF");

    s->c.Notify(BCMSG_NOTIFY, "n104");
    s->c.Notify(BCMSG_LOCALNOTIFY, "l105");
    s->c.Notify(BCMSG_NOTIFYALL, "n106");
    s->c.Notify(BCMSG_LOCALNOTIFYALL, "l107");
    s->c.Notify(BCMSG_NOTIFYALL, "end");
    ASSERT_TRUE(n1->WaitText("end"));
    ASSERT_TRUE(n2->WaitText("end"));
    EXPECT_EQ(n1->texts, (std::vector<std::string>{"n104", "n106", "end"}));
    EXPECT_EQ(n2->texts, (std::vector<std::string>{"n106", "end"}));
    // B has acted on everything A published: the others got nothing.
    EXPECT_EQ(other->c.Sync("BNET"), std::vector<std::string>{});
    EXPECT_EQ(local->c.Sync("BLOCAL"), std::vector<std::string>{});
    EXPECT_EQ(off->c.Sync("BOFF"), std::vector<std::string>{});

    // And back: B's notification comes behind any echo of A's own.
    n1->c.Notify(BCMSG_NOTIFYALL, "fromB");
    ASSERT_TRUE(a2->WaitText("fromB"));
    EXPECT_EQ(a2->texts, (std::vector<std::string>{"n104", "l105", "n106", "l107", "end", "fromB"}));
    ASSERT_TRUE(s->WaitText("fromB"));
    EXPECT_EQ(s->texts, std::vector<std::string>{"fromB"});

    for (LServer* l : {a.get(), b.get()}) {
        EXPECT_EQ(l->LogText().find(kPassword), std::string::npos);
        EXPECT_NE(l->LogText().find("readable by others"), std::string::npos);
    }
}

TEST_F(Net, OrderHoldsAcrossTheBroker) {
    auto s = OnA("r", {});
    auto rx = OnB("r", {});
    ASSERT_TRUE(s->Net());
    ASSERT_TRUE(rx->Net());
    const int kCount = 500;
    std::string big(100000, 'x');  // more than one frame, and one payload
    for (int i = 0; i < kCount; ++i) s->c.Notify(BCMSG_NOTIFYALL, i == kCount / 2 ? big : std::to_string(i));
    ASSERT_TRUE(rx->Until([&] { return rx->texts.size() >= size_t(kCount); })) << rx->texts.size();
    for (int i = 0; i < kCount; ++i) EXPECT_EQ(rx->texts[i], i == kCount / 2 ? big : std::to_string(i)) << i;
}

// Repository and target names that look like wildcards or other topics are
// ordinary names.
TEST_F(Net, WildcardLookingNamesStayIsolated) {
    const std::vector<std::string> names = {"#", "+", "a/+", "a/b", "a", "a%2Fb", "", "+/x", "a/#", "$SYS"};
    std::vector<std::unique_ptr<Peer>> tx, rx;
    for (auto& n : names) {
        tx.push_back(OnA(n, {"t"}));
        rx.push_back(OnB(n, {"t"}));
        ASSERT_TRUE(tx.back()->Net()) << n;
        ASSERT_TRUE(rx.back()->Net()) << n;
    }
    for (size_t i = 0; i < names.size(); ++i) tx[i]->c.Notify(BCMSG_NOTIFYALL, "to:" + names[i]);
    for (size_t i = 0; i < names.size(); ++i) ASSERT_TRUE(rx[i]->WaitText("to:" + names[i])) << names[i];
    for (size_t i = 0; i < names.size(); ++i) tx[i]->c.Notify(BCMSG_NOTIFYALL, "end");
    for (size_t i = 0; i < names.size(); ++i) {
        ASSERT_TRUE(rx[i]->WaitText("end")) << names[i];
        EXPECT_EQ(rx[i]->texts, (std::vector<std::string>{"to:" + names[i], "end"})) << "repository " << names[i];
    }

    // Targets: only an equal name is shared.
    auto s = OnA("targets", {"+"});
    ASSERT_TRUE(s->Net());
    std::vector<std::unique_ptr<Peer>> r;
    for (const char* t : {"+", "#", "x", "+/x"}) {
        r.push_back(OnB("targets", {t}));
        ASSERT_TRUE(r.back()->Net()) << t;
    }
    s->c.Notify(BCMSG_NOTIFY, "plus");
    s->c.Notify(BCMSG_NOTIFYALL, "end");
    for (auto& p : r) ASSERT_TRUE(p->WaitText("end"));
    EXPECT_EQ(r[0]->texts, (std::vector<std::string>{"plus", "end"}));
    for (size_t i = 1; i < r.size(); ++i) EXPECT_EQ(r[i]->texts, std::vector<std::string>{"end"}) << i;
}

TEST_F(Net, BrokerStopAndRestart) {
    auto s = OnA("r", {});
    auto local = OnA("r", {}, false);
    auto rx = OnB("r", {});
    ASSERT_TRUE(s->Net());
    ASSERT_TRUE(rx->Net());
    local->c.State("BLOCAL");
    local->c.Sync("BLOCAL");
    s->c.Notify(BCMSG_NOTIFYALL, "before");
    ASSERT_TRUE(rx->WaitText("before"));

    broker->Stop();
    ASSERT_TRUE(s->WaitState("BLOCAL"));
    ASSERT_TRUE(rx->WaitState("BLOCAL"));
    s->c.Notify(BCMSG_NOTIFYALL, "during");
    ASSERT_TRUE(local->WaitText("during"));  // local delivery goes on meanwhile
    // A client that asks for BNET now is told the truth at once.
    auto late = OnB("r", {});
    late->c.State("BNET");
    ASSERT_TRUE(late->WaitState("BLOCAL"));

    ASSERT_TRUE(broker->Start());  // the same port
    ASSERT_TRUE(s->WaitState("BNET")) << a->LogText();
    ASSERT_TRUE(rx->WaitState("BNET")) << b->LogText();
    ASSERT_TRUE(late->WaitState("BNET"));
    s->c.Notify(BCMSG_NOTIFYALL, "after");
    ASSERT_TRUE(rx->WaitText("after"));
    ASSERT_TRUE(late->WaitText("after"));
    EXPECT_EQ(rx->texts, (std::vector<std::string>{"before", "after"}));
    EXPECT_TRUE(a->WaitLog("connection lost"));
}

TEST_F(Net, OneSharedConnectionPerBrokerWhileUsed) {
    const std::string port = std::to_string(broker->Port());
    auto p1 = std::make_unique<Peer>(a->Port(), "r", std::vector<std::string>{}, "127.0.0.1:" + port);
    auto p2 = std::make_unique<Peer>(a->Port(), "q", std::vector<std::string>{}, "mqtt://127.0.0.1:" + port);
    ASSERT_TRUE(p1->Net());
    ASSERT_TRUE(p2->Net());
    const std::string key = "broker mqtt://127.0.0.1:" + port + ": ";
    auto count = [&](const std::string& what) {
        std::string log = a->LogText();
        size_t n = 0;
        for (size_t at = log.find(key + what); at != std::string::npos; at = log.find(key + what, at + 1)) ++n;
        return n;
    };
    // The log is written in batches: wait for the line, then count.
    EXPECT_TRUE(WaitUntil([&] { return count("connecting") >= 1; }));
    EXPECT_EQ(count("connecting"), 1u);
    p1->c.State("BLOCAL");  // no longer uses it; p2 still does
    p1->c.Sync("BLOCAL");
    EXPECT_EQ(count("no client uses it"), 0u);
    p2->c.Close();
    EXPECT_TRUE(WaitUntil([&] { return count("no client uses it") == 1; })) << a->LogText();

    // No server, an unreachable one and one that is no broker address: BLOCAL.
    PortHold nobody;  // held, never listened on: refuses
    for (const std::string& server :
         std::vector<std::string>{"", "127.0.0.1:" + std::to_string(nobody.Port()), "http://x"}) {
        Peer p(a->Port(), "r", {}, server);
        p.c.State("BNET");
        EXPECT_TRUE(p.WaitState("BLOCAL")) << server;
        if (server.find("127.") == 0) {
            EXPECT_TRUE(a->WaitLog("unreachable"));  // while it still wants it
        }
    }
}

// One broker name for several nodes: losing the node in use costs a
// reconnect to the next one (an unreachable one in between is passed at
// once), not the link.
TEST(NetNodes, ALostNodeIsFollowedByTheNext) {
    if (access(kMosquitto, X_OK) != 0) GTEST_SKIP() << kMosquitto << " is missing (Debian package mosquitto)";
    Broker b1, b2;
    PortHold nobody;  // held, never listened on: refuses
    const std::string config = TempDir() + "/nodes.conf";
    std::ofstream(config) << "[mqtt://bus]\nnode = " << b1.Address() << "\nnode = 127.0.0.1:" << nobody.Port()
                          << "\nnode = " << b2.Address() << "\n";
    LServer a({"--config", config}), b({"--config", config});
    Peer tx(a.Port(), "r", {}, "mqtt://bus"), rx(b.Port(), "r", {}, "mqtt://bus");
    ASSERT_TRUE(tx.Net()) << a.LogText();
    ASSERT_TRUE(rx.Net()) << b.LogText();
    // Whichever node the sender's LServer took goes away.
    auto on = [](const LServer& l, const Broker& n) {
        return l.LogText().find("connected through node mqtt://" + n.Address()) != std::string::npos;
    };
    ASSERT_TRUE(WaitUntil([&] { return on(a, b1) || on(a, b2); })) << a.LogText();
    ASSERT_TRUE(WaitUntil([&] { return on(b, b1) || on(b, b2); })) << b.LogText();
    const bool onFirst = on(a, b1);
    Broker& lost = onFirst ? b1 : b2;
    Broker& kept = onFirst ? b2 : b1;
    const bool rxMoves = on(b, lost);
    lost.Stop();
    ASSERT_TRUE(tx.WaitState("BLOCAL"));
    ASSERT_TRUE(tx.WaitState("BNET")) << a.LogText();
    EXPECT_TRUE(WaitUntil([&] { return on(a, kept); }));
    if (rxMoves) {
        ASSERT_TRUE(rx.WaitState("BLOCAL"));
        ASSERT_TRUE(rx.WaitState("BNET")) << b.LogText();
    }
    tx.c.Notify(BCMSG_NOTIFYALL, "after");
    ASSERT_TRUE(rx.WaitText("after"));
    rx.Until([] { return false; }, Ms(200));  // a second copy would come now
    EXPECT_EQ(rx.texts, std::vector<std::string>{"after"});
}

// A broker that takes the TCP connection and never answers: nobody waits
// for it, the clients stay BLOCAL and local delivery goes on.
TEST(NetSlow, ASilentBrokerHoldsNothingUp) {
    PortHold held;
    const std::string silent = "127.0.0.1:" + std::to_string(held.Port());
    ASSERT_TRUE(held.Listen());  // never accepted: the handshake completes, nothing is read

    LServer server;
    Peer s(server.Port(), "r", {}, silent), rx(server.Port(), "r", {}, silent);
    s.c.State("BNET");
    rx.c.State("BNET");
    ASSERT_TRUE(s.WaitState("BLOCAL"));
    ASSERT_TRUE(rx.WaitState("BLOCAL"));
    for (int i = 0; i < 100; ++i) s.c.Notify(BCMSG_NOTIFYALL, std::to_string(i));
    ASSERT_TRUE(rx.WaitText("99"));
    EXPECT_EQ(rx.texts.size(), 100u);
    EXPECT_EQ(std::count(rx.states.begin(), rx.states.end(), "BNET"), 0);
}

// A broker of the test's own that speaks just enough MQTT for one client
// and refuses its first `refuse` subscriptions (SUBACK 0x80), as a cluster
// that is recovering does. Ends with the test (poll timeouts, a stop flag).
class RefusingBroker {
public:
    // mute: takes PINGREQs and never answers them, as a broker that hangs.
    explicit RefusingBroker(int refuse, bool mute = false) : m_refuse(refuse), m_mute(mute) {
        if (!m_hold.Listen()) throw std::runtime_error("cannot listen");
        m_fd = static_cast<int>(m_hold.Release());
        m_thread = std::thread([this] { Serve(); });
    }
    ~RefusingBroker() {
        m_stop = true;
        m_thread.join();
        ::close(m_fd);
    }
    std::string Address() const { return "127.0.0.1:" + std::to_string(m_hold.Port()); }
    int Subscribes() const { return m_subscribes.load(); }
    int Pings() const { return m_pings.load(); }

private:
    // Waits for input for up to 100 ms at a time until the test ends.
    bool Readable(int fd) {
        while (!m_stop) {
            pollfd p{fd, POLLIN, 0};
            const int r = ::poll(&p, 1, 100);
            if (r > 0) return true;
            if (r < 0 && errno != EINTR) return false;
        }
        return false;
    }
    bool ReadAll(int fd, unsigned char* p, size_t n) {
        while (n) {
            if (!Readable(fd)) return false;
            const ssize_t got = ::recv(fd, p, n, 0);
            if (got <= 0) return false;
            p += got;
            n -= static_cast<size_t>(got);
        }
        return true;
    }
    void Serve() {
        while (Readable(m_fd)) {
            const int c = ::accept(m_fd, nullptr, nullptr);
            if (c < 0) continue;
            Session(c);
            ::close(c);
        }
    }
    void Session(int c) {
        for (;;) {
            unsigned char type = 0, byte = 0;
            if (!ReadAll(c, &type, 1)) return;
            size_t length = 0;
            for (int shift = 0;; shift += 7) {  // the remaining length, 7 bits a byte
                if (!ReadAll(c, &byte, 1)) return;
                length |= static_cast<size_t>(byte & 0x7F) << shift;
                if (!(byte & 0x80)) break;
            }
            std::vector<unsigned char> body(length);
            if (length && !ReadAll(c, body.data(), length)) return;
            std::vector<unsigned char> answer;
            switch (type >> 4) {
            case 1: answer = {0x20, 0x02, 0x00, 0x00}; break;  // CONNECT: accepted
            case 8: {                                          // SUBSCRIBE: refused or QoS 1
                const bool refuse = m_subscribes.fetch_add(1) < m_refuse;
                answer = {0x90, 0x03, body[0], body[1], static_cast<unsigned char>(refuse ? 0x80 : 0x01)};
                break;
            }
            case 3:  // PUBLISH at QoS 1: acknowledged
                if ((type & 0x06) == 0x02 && length >= 2) {
                    const size_t topic = (static_cast<size_t>(body[0]) << 8) | body[1];
                    if (length >= topic + 4) answer = {0x40, 0x02, body[2 + topic], body[3 + topic]};
                }
                break;
            case 10: answer = {0xB0, 0x02, body[0], body[1]}; break;  // UNSUBSCRIBE
            case 12:  // PINGREQ
                ++m_pings;
                if (!m_mute) answer = {0xD0, 0x00};
                break;
            case 14: return;                                          // DISCONNECT
            default: break;
            }
            if (!answer.empty() && ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL) < 0) return;
        }
    }

    PortHold m_hold;
    int m_fd = -1;
    const int m_refuse;
    const bool m_mute = false;
    std::atomic<int> m_subscribes{0}, m_pings{0};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// A refused subscription is asked for again, so its sessions become BNET
// once the broker grants it; the refusal is logged once.
TEST(NetRefused, ARefusedSubscriptionIsAskedForAgain) {
    RefusingBroker broker(2);
    LServer server;
    Peer p(server.Port(), "r", {}, broker.Address());
    p.c.State("BNET");
    ASSERT_TRUE(p.WaitState("BLOCAL"));
    ASSERT_TRUE(p.Until([&] { return !p.states.empty() && p.states.back() == "BNET"; }, Ms(20000)))
        << server.LogText();
    EXPECT_EQ(broker.Subscribes(), 3);
    // The log is written in batches.
    EXPECT_TRUE(WaitUntil([&] { return server.LogText().find("granted the subscription it had refused") != std::string::npos; }))
        << server.LogText();
    const std::string log = server.LogText();
    size_t lines = 0;
    for (size_t at = log.find("refused a subscription"); at != std::string::npos; at = log.find("refused a subscription", at + 1))
        ++lines;
    EXPECT_EQ(lines, 1u) << log;
}

// Credentials and TLS settings come from the configuration file: a
// password-protected TLS listener of mosquitto with a CA made here.
TEST(NetTls, CredentialsAndCertificatesFromTheConfigFile) {
    if (access(kMosquitto, X_OK) != 0 || access("/usr/bin/openssl", X_OK) != 0 ||
        access("/usr/bin/mosquitto_passwd", X_OK) != 0)
        GTEST_SKIP() << "needs mosquitto (with mosquitto_passwd) and openssl";
    const std::string d = TempDir();
    const char* kRight = "right-9c1e-secret";
    auto run = [](std::vector<std::string> argv) {
        return WaitExit(Spawn(argv, {}, "/dev/null", "/dev/null"), Ms(30000));
    };
    std::ofstream(d + "/ext") << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
    const std::string ec = "ec:" + d + "/p256";
    ASSERT_EQ(run({"/usr/bin/openssl", "ecparam", "-name", "prime256v1", "-out", d + "/p256"}), 0);
    ASSERT_EQ(run({"/usr/bin/openssl", "req", "-x509", "-newkey", ec, "-nodes", "-keyout", d + "/ca.key", "-out",
                   d + "/ca.crt", "-days", "2", "-subj", "/CN=tarn test CA"}),
              0);
    ASSERT_EQ(run({"/usr/bin/openssl", "req", "-newkey", ec, "-nodes", "-keyout", d + "/srv.key", "-out",
                   d + "/srv.csr", "-subj", "/CN=localhost"}),
              0);
    ASSERT_EQ(run({"/usr/bin/openssl", "x509", "-req", "-in", d + "/srv.csr", "-CA", d + "/ca.crt", "-CAkey",
                   d + "/ca.key", "-CAcreateserial", "-out", d + "/srv.crt", "-days", "2", "-extfile", d + "/ext"}),
              0);
    ASSERT_EQ(run({"/usr/bin/mosquitto_passwd", "-b", "-c", d + "/passwd", "tarn", kRight}), 0);
    for (const char* f : {"/srv.key", "/passwd"}) chmod((d + f).c_str(), 0644);  // the broker may drop to its own user
    chmod(d.c_str(), 0755);
    Broker broker("allow_anonymous false\npassword_file " + d + "/passwd\ncafile " + d + "/ca.crt\ncertfile " + d +
                  "/srv.crt\nkeyfile " + d + "/srv.key\n");
    const std::string tls = "mqtts://127.0.0.1:" + std::to_string(broker.Port());

    auto conf = [&](const std::string& name, const std::string& text) {
        std::string path = d + "/" + name + ".conf";
        std::ofstream(path) << text;
        chmod(path.c_str(), 0600);
        return path;
    };
    // Credentials come from the broker's own section; trust may come from the defaults.
    const std::string good = conf("good", "cafile = " + d + "/ca.crt\n[" + tls + "]\nusername = tarn\npassword = " +
                                              kRight + "\n");
    struct Case {
        const char* name;
        std::string config, server;
        const char* logged;  // null: the link comes up
    } cases[] = {
        {"right password, our CA", good, tls, nullptr},
        {"the same broker written otherwise", good, "MQTTS://127.0.0.1:" + std::to_string(broker.Port()), nullptr},
        {"wrong password",
         conf("wrong", "cafile = " + d + "/ca.crt\n[" + tls + "]\nusername = tarn\npassword = wrong\n"), tls,
         "refused"},
        {"no trust anchor for its certificate",
         conf("noca", "[" + tls + "]\nusername = tarn\npassword = " + std::string(kRight) + "\n"), tls,
         "unreachable (A TLS error"},
        {"plain text to a TLS port", good, "mqtt://127.0.0.1:" + std::to_string(broker.Port()), "unreachable"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        LServer server({"--config", c.config, "--verbose"});
        Peer p(server.Port(), "r", {}, c.server);
        p.c.State("BNET");
        if (!c.logged) {
            EXPECT_TRUE(p.WaitState("BNET")) << server.LogText();
        } else {
            EXPECT_TRUE(p.WaitState("BLOCAL"));
            EXPECT_TRUE(server.WaitLog(c.logged)) << server.LogText();
            EXPECT_EQ(std::count(p.states.begin(), p.states.end(), "BNET"), 0);
        }
        EXPECT_EQ(server.LogText().find(kRight), std::string::npos);
        EXPECT_EQ(server.LogText().find("readable by others"), std::string::npos);
    }

    // Across, over TLS.
    LServer a({"--config", good}), b({"--config", good});
    Peer s(a.Port(), "r", {}, tls), rx(b.Port(), "r", {}, tls);
    ASSERT_TRUE(s.Net());
    ASSERT_TRUE(rx.Net());
    s.c.Notify(BCMSG_NOTIFYALL, "sealed");
    EXPECT_TRUE(rx.WaitText("sealed"));
}

// With a key on the broker, only what an LServer holding the key signed is
// delivered: a publication without a signature, or with one under another
// key, is dropped and counted.
TEST_F(Net, WithAKeyOnlySignedPublicationsAreDelivered) {
    const std::string keyed = TempDir() + "/keyed.conf";
    std::ofstream(keyed) << "[" << broker->Address() << "]\nkey = k-5e2d-shared\n";
    chmod(keyed.c_str(), 0600);
    LServer ka({"--config", keyed}), kb({"--config", keyed});
    Peer s(ka.Port(), "r", {}, broker->Address()), rx(kb.Port(), "r", {}, broker->Address());
    ASSERT_TRUE(s.Net());
    ASSERT_TRUE(rx.Net());
    s.c.Notify(BCMSG_NOTIFYALL, "signed-1");
    ASSERT_TRUE(rx.WaitText("signed-1")) << kb.LogText();

    RawMqtt raw(broker->Port());
    const std::string topic = lsrv::RepositoryTopic("r");
    const std::string intruder(lsrv::kOriginSize, 'i');
    ASSERT_TRUE(raw.Publish(topic, lsrv::EncodePayload(Forged(intruder, 1, "unsigned"), topic)));
    ASSERT_TRUE(raw.Publish(topic, lsrv::EncodePayload(Forged(intruder, 2, "forged"), topic, "another-key")));
    s.c.Notify(BCMSG_NOTIFYALL, "signed-2");
    ASSERT_TRUE(rx.WaitText("signed-2"));
    EXPECT_EQ(rx.texts, (std::vector<std::string>{"signed-1", "signed-2"}));
    EXPECT_TRUE(kb.WaitLog("dropped 1 unsigned and 0 badly signed")) << kb.LogText();
    EXPECT_EQ(kb.LogText().find("k-5e2d-shared"), std::string::npos) << "the key is never logged";
}

// A signed publication captured from the broker and published again, on
// another repository's topic or once the receiving LServer has restarted,
// is dropped: the tag covers the topic, and the send time is older than
// the receiver's start.
TEST_F(Net, ASignedPublicationReplayedElsewhereOrLaterIsDropped) {
    const std::string keyed = TempDir() + "/keyed.conf";
    std::ofstream(keyed) << "[" << broker->Address() << "]\nkey = k-replay\n";
    chmod(keyed.c_str(), 0600);
    LServer ka({"--config", keyed});
    auto kb = std::make_unique<LServer>(std::vector<std::string>{"--config", keyed});
    Peer s(ka.Port(), "r", {}, broker->Address());
    auto rx = std::make_unique<Peer>(kb->Port(), "r", std::vector<std::string>{}, broker->Address());
    Peer rq(kb->Port(), "q", {}, broker->Address());
    ASSERT_TRUE(s.Net());
    ASSERT_TRUE(rx->Net());
    ASSERT_TRUE(rq.Net());
    RawMqtt raw(broker->Port());
    const std::string topic = lsrv::RepositoryTopic("r");
    ASSERT_TRUE(raw.Subscribe(topic));
    s.c.Notify(BCMSG_NOTIFYALL, "original");
    std::string captured;
    ASSERT_TRUE(raw.First(&captured));
    ASSERT_TRUE(rx->WaitText("original"));

    ASSERT_TRUE(raw.Publish(lsrv::RepositoryTopic("q"), captured));  // on another topic
    EXPECT_TRUE(kb->WaitLog("dropped 0 unsigned and 1 badly signed")) << kb->LogText();

    rx.reset();
    // Later than the clocks' slack (1 s), however soon after.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    kb = std::make_unique<LServer>(std::vector<std::string>{"--config", keyed});  // a restart
    rx = std::make_unique<Peer>(kb->Port(), "r", std::vector<std::string>{}, broker->Address());
    ASSERT_TRUE(rx->Net());
    ASSERT_TRUE(raw.Publish(topic, captured));
    EXPECT_TRUE(kb->WaitLog("dropped 1 notification(s) sent more than 300 s ago")) << kb->LogText();
    s.c.Notify(BCMSG_NOTIFYALL, "fresh");
    ASSERT_TRUE(rx->WaitText("fresh"));
    EXPECT_EQ(rx->texts, std::vector<std::string>{"fresh"});
    EXPECT_TRUE(rq.texts.empty());
}

// Malformed publications in a flood add a few lines to the log, not one each.
TEST_F(Net, AFloodOfMalformedPublicationsIsSummarised) {
    auto quiet = std::make_unique<LServer>(std::vector<std::string>{});  // not verbose: a verbose log keeps all
    auto rx = std::make_unique<Peer>(quiet->Port(), "r", std::vector<std::string>{}, broker->Address());
    ASSERT_TRUE(rx->Net());
    const size_t before = ReadFile(quiet->LogPath()).size();
    RawMqtt raw(broker->Port());
    const std::string topic = lsrv::RepositoryTopic("r");
    constexpr int kFlood = 20000;
    for (int i = 0; i < kFlood; ++i) ASSERT_TRUE(raw.Publish(topic, "junk " + std::to_string(i)));
    ASSERT_TRUE(raw.Publish(topic, lsrv::EncodePayload(Forged(std::string(lsrv::kOriginSize, 'z'), 1, "last"), topic)));
    ASSERT_TRUE(rx->WaitText("last"));
    quiet->Stop();  // the summaries are written at the end
    const std::string log = ReadFile(quiet->LogPath()).substr(before);
    EXPECT_LT(log.size(), 32u << 10) << log.substr(0, 2000);
    EXPECT_NE(log.find("more line(s) like \"broker mqtt://#.#.#.#:#: dropped a message that is not a notification"),
              std::string::npos) << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
}

// One publication carrying an origin's id and the highest sequence number
// must not make the receiver drop that origin's later notifications.
TEST_F(Net, NoPublicationCanSilenceAnOrigin) {
    auto s = OnA("r", {});
    auto rx = OnB("r", {});
    ASSERT_TRUE(s->Net());
    ASSERT_TRUE(rx->Net());
    RawMqtt raw(broker->Port());
    const std::string topic = lsrv::RepositoryTopic("r");
    ASSERT_TRUE(raw.Subscribe(topic));
    s->c.Notify(BCMSG_NOTIFYALL, "first");
    std::string payload;
    ASSERT_TRUE(raw.First(&payload));
    lsrv::NetNotification seen;
    ASSERT_TRUE(lsrv::DecodePayload(payload.data(), payload.size(), &seen));
    // Just inside the window that counts the missed, and as far as can be.
    for (uint64_t forged : {seen.seq + (uint64_t(1) << 20) - 1, ~uint64_t(0)}) {
        ASSERT_TRUE(raw.Publish(topic, lsrv::EncodePayload(Forged(seen.origin, forged, "forged-high"), topic)));
        ASSERT_TRUE(rx->WaitText("forged-high"));  // without a key it cannot be told apart
        rx->texts.clear();
        s->c.Notify(BCMSG_NOTIFYALL, "after");
        EXPECT_TRUE(rx->WaitText("after")) << b->LogText();
        rx->texts.clear();
    }
    EXPECT_TRUE(b->WaitLog("more than 1048576 above its origin's last")) << b->LogText();
}

// Credentials go only to a broker that a section names: a client may
// select any address, and whatever listens there must learn nothing.
TEST_F(Net, CredentialsGoOnlyToTheBrokerTheirSectionNames) {
    PortHold held;
    ASSERT_TRUE(held.Listen());
    const std::string where = "127.0.0.1:" + std::to_string(held.Port());
    const int listener = static_cast<int>(held.Release());
    struct Case {
        const char* name;
        std::string config;
        bool sent;
    } cases[] = {
        {"defaults and another broker's section",
         "username = d-user\npassword = d-secret\n[" + broker->Address() + "]\nusername = s-user\npassword = s-secret\n",
         false},
        {"its own section", "[" + where + "]\nusername = s-user\npassword = s-secret\n", true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = TempDir() + "/creds.conf";
        std::ofstream(path) << c.config;
        chmod(path.c_str(), 0600);
        LServer server({"--config", path});
        Peer p(server.Port(), "r", {}, where);
        p.c.State("BNET");
        // The CONNECT that the LServer sends to whatever listens there.
        pollfd pfd{listener, POLLIN, 0};
        ASSERT_EQ(::poll(&pfd, 1, 10000), 1) << "the LServer never connected: " << server.LogText();
        const int fd = ::accept(listener, nullptr, nullptr);
        ASSERT_GE(fd, 0);
        std::string got;
        char buf[512];
        ssize_t n;
        timeval tv{1, 0};  // it then waits for an answer that never comes
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
        ::close(fd);
        ASSERT_FALSE(got.empty()) << server.LogText();
        EXPECT_EQ(got.find("d-secret"), std::string::npos);
        EXPECT_EQ(got.find("d-user"), std::string::npos);
        EXPECT_EQ(got.find("s-secret") != std::string::npos, c.sent);
    }
    ::close(listener);
}

}  // namespace

namespace {

// A TCP relay of the test's own in front of a broker: Cut() ends every
// connection through it and turns new ones away until Heal(), as a
// partition between one machine and the broker would. With a delay, what
// the broker sends goes on that much later, as from a broker that is slow
// to acknowledge. Ends with the test.
class Relay {
public:
    explicit Relay(unsigned short to, Ms delay = Ms(0)) : m_to(to), m_delay(delay) {
        if (!m_hold.Listen()) throw std::runtime_error("cannot listen");
        m_fd = static_cast<int>(m_hold.Release());
        m_thread = std::thread([this] { Serve(); });
    }
    ~Relay() {
        m_stop = true;
        m_thread.join();
        CloseAll();
        ::close(m_fd);
    }
    std::string Address() const { return "127.0.0.1:" + std::to_string(m_hold.Port()); }
    void Cut() { m_cut = true; }
    void Heal() { m_cut = false; }

private:
    void CloseAll() {
        for (auto& p : m_pairs) {
            ::close(p.first);
            ::close(p.second);
        }
        m_pairs.clear();
        m_late.clear();
    }
    // Sends on what is due of the broker's delayed bytes; false when a pair failed.
    void SendDue(std::vector<bool>* done) {
        const auto now = std::chrono::steady_clock::now();
        for (size_t i = 0; i < m_late.size(); ++i) {
            auto& q = m_late[i];
            while (!q.empty() && q.front().first <= now && !(*done)[i]) {
                const std::string& b = q.front().second;
                if (::send(m_pairs[i].first, b.data(), b.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(b.size()))
                    (*done)[i] = true;
                q.pop_front();
            }
        }
    }
    void Serve() {
        while (!m_stop) {
            if (m_cut) CloseAll();
            std::vector<pollfd> fds{{m_fd, POLLIN, 0}};
            for (auto& p : m_pairs) {
                fds.push_back({p.first, POLLIN, 0});
                fds.push_back({p.second, POLLIN, 0});
            }
            std::vector<bool> done(m_pairs.size(), false);
            SendDue(&done);
            if (::poll(fds.data(), fds.size(), m_delay.count() ? 2 : 20) <= 0 &&
                std::find(done.begin(), done.end(), true) == done.end())
                continue;
            const size_t polled = m_pairs.size();  // a pair accepted below has no entry in fds yet
            if (fds[0].revents & POLLIN) {
                const int c = ::accept(m_fd, nullptr, nullptr);
                if (c >= 0 && m_cut) ::close(c);
                else if (c >= 0) {
                    const int u = ::socket(AF_INET, SOCK_STREAM, 0);
                    sockaddr_in a{};
                    a.sin_family = AF_INET;
                    a.sin_port = htons(m_to);
                    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                    if (::connect(u, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
                        m_pairs.emplace_back(c, u);
                        m_late.emplace_back();
                        done.push_back(false);
                    } else {
                        ::close(c);
                        ::close(u);
                    }
                }
            }
            for (size_t i = 0; i < polled; ++i) {
                for (int side = 0; side < 2 && !done[i]; ++side) {
                    if (!(fds[1 + 2 * i + side].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                    const int from = side ? m_pairs[i].second : m_pairs[i].first;
                    const int to = side ? m_pairs[i].first : m_pairs[i].second;
                    char buf[65536];
                    const ssize_t n = ::recv(from, buf, sizeof buf, 0);
                    if (n > 0 && side && m_delay.count())
                        m_late[i].emplace_back(std::chrono::steady_clock::now() + m_delay,
                                               std::string(buf, static_cast<size_t>(n)));
                    else if (n <= 0 || ::send(to, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n)
                        done[i] = true;
                }
            }
            for (size_t i = m_pairs.size(); i-- > 0;) {
                if (!done[i]) continue;
                ::close(m_pairs[i].first);
                ::close(m_pairs[i].second);
                m_pairs.erase(m_pairs.begin() + static_cast<long>(i));
                m_late.erase(m_late.begin() + static_cast<long>(i));
            }
        }
    }

    PortHold m_hold;
    int m_fd = -1;
    unsigned short m_to;
    Ms m_delay;
    std::vector<std::pair<int, int>> m_pairs;  // the serving thread's own
    // The broker's bytes for each pair, with the time each is due.
    std::vector<std::deque<std::pair<std::chrono::steady_clock::time_point, std::string>>> m_late;
    std::atomic<bool> m_stop{false}, m_cut{false};
    std::thread m_thread;
};

}  // namespace

// The broker keeps each LServer's session: what is published while a
// machine's link is down reaches it when the link is back, in order, once,
// and nothing is counted missed; its clients were told BLOCAL meanwhile.
TEST_F(Net, WhatIsPublishedWhileALinkIsDownArrivesWhenItReturns) {
    Relay relay(broker->Port());
    auto tx = OnA("r", {});
    auto rx = std::make_unique<Peer>(b->Port(), "r", std::vector<std::string>{}, relay.Address());
    ASSERT_TRUE(tx->Net());
    ASSERT_TRUE(rx->Net()) << b->LogText();
    tx->c.Notify(BCMSG_NOTIFYALL, "before");
    ASSERT_TRUE(rx->WaitText("before"));

    relay.Cut();
    ASSERT_TRUE(rx->WaitState("BLOCAL"));
    std::vector<std::string> want{"before"};
    for (int i = 0; i < 200; ++i) {
        want.push_back("during " + std::to_string(i));
        tx->c.Notify(BCMSG_NOTIFYALL, want.back());
    }
    relay.Heal();
    ASSERT_TRUE(rx->WaitState("BNET")) << b->LogText();
    want.push_back("after");
    tx->c.Notify(BCMSG_NOTIFYALL, "after");
    ASSERT_TRUE(rx->WaitText("after")) << b->LogText();
    rx->Until([] { return false; }, Ms(200));  // a second copy would come now
    EXPECT_EQ(rx->texts, want);
    EXPECT_TRUE(b->WaitLog("session resumed")) << b->LogText();
    EXPECT_EQ(b->LogText().find("missed"), std::string::npos) << b->LogText();
}

// Publications held behind an unacknowledged one when the sender's link
// drops go to the client library, which sends them on the next connection:
// they arrive, in order, and nothing is logged or counted as dropped.
TEST_F(Net, PublicationsHeldWhenTheLinkDropsGoOnTheNextConnection) {
    Relay relay(broker->Port(), Ms(1000));
    auto tx = std::make_unique<Peer>(a->Port(), "held", std::vector<std::string>{}, relay.Address());
    auto rx = OnB("held", {});
    ASSERT_TRUE(tx->Net()) << a->LogText();
    ASSERT_TRUE(rx->Net());
    // The first goes out alone and stays unacknowledged for a second; the
    // rest, handled after it, wait behind it.
    std::vector<std::string> want{"h 0"};
    tx->c.Notify(BCMSG_NOTIFYALL, want.back());
    ASSERT_TRUE(a->WaitLog("\"h 0\" to 0 receiver(s)")) << a->LogText();
    for (int i = 1; i < 10; ++i) {
        want.push_back("h " + std::to_string(i));
        tx->c.Notify(BCMSG_NOTIFYALL, want.back());
    }
    ASSERT_TRUE(a->WaitLog("\"h 9\" to 0 receiver(s)")) << a->LogText();
    relay.Cut();
    ASSERT_TRUE(tx->WaitState("BLOCAL")) << a->LogText();
    relay.Heal();
    ASSERT_TRUE(tx->WaitState("BNET")) << a->LogText();
    ASSERT_TRUE(rx->WaitText("h 9")) << a->LogText();
    rx->Until([] { return false; }, Ms(200));  // a second copy would come now
    EXPECT_EQ(rx->texts, want);
    EXPECT_EQ(a->LogText().find("dropped"), std::string::npos) << a->LogText();
}

// A broker that stops answering while the connection stays up is found by
// the keep-alive: a ping after `keepalive` seconds without traffic, the
// link given up when it goes unanswered as long again, with the cause in
// the log; its clients are told BLOCAL.
TEST(NetSlow, ABrokerThatNoLongerAnswersIsFoundByTheKeepAlive) {
    RefusingBroker broker(0, /*mute=*/true);
    const std::string config = TempDir() + "/keepalive.conf";
    std::ofstream(config) << "keepalive = 5\n";
    LServer server({"--config", config});
    Peer p(server.Port(), "r", {}, broker.Address());
    ASSERT_TRUE(p.Net()) << server.LogText();
    const auto up = std::chrono::steady_clock::now();
    ASSERT_TRUE(p.Until([&] { return !p.states.empty() && p.states.back() == "BLOCAL"; }, Ms(16000)))
        << server.LogText();
    const double after = std::chrono::duration<double>(std::chrono::steady_clock::now() - up).count();
    EXPECT_GE(after, 9.0);  // one keep-alive for the ping, one for its answer
    EXPECT_LE(after, 12.5);
    EXPECT_GE(broker.Pings(), 1);
    EXPECT_TRUE(server.WaitLog("connection lost (no answer to the keep-alive ping within 5 s)")) << server.LogText();
    EXPECT_EQ(server.LogText().find("Unknown error"), std::string::npos) << server.LogText();
}

// A burst of notifications from one LServer goes out as a few
// publications, each a batch; the other machine gets every one, in order,
// also when the sender leaves at once (the link closes with it).
TEST_F(Net, ABurstGoesOutAsFewPublications) {
    RawMqtt watcher(broker->Port());
    ASSERT_TRUE(watcher.Subscribe(lsrv::RepositoryTopic("r")));
    auto tx = OnA("r", {});
    auto rx = OnB("r", {});
    ASSERT_TRUE(tx->Net());
    ASSERT_TRUE(rx->Net());
    // All 300 in one write, so that the LServer reads them in one turn.
    std::vector<std::string> want;
    std::string bytes;
    for (int i = 0; i < 300; ++i) {
        want.push_back("burst " + std::to_string(i));
        tagBCNOTIFYMSG m;
        m.nType = BCMSG_NOTIFYALL;
        m.strText = want.back().c_str();
        CTarnMsgBuilder builder(&m);
        CString text;
        ASSERT_TRUE(builder.bBuildMessage(text));
        std::string frames(tarnframe::EncodedSize(static_cast<size_t>(text.GetLength())), '\0');
        tarnframe::EncodeMessage(text.GetString(), static_cast<size_t>(text.GetLength()), &frames[0]);
        bytes += frames;
    }
    tx->c.SendBytes(bytes);
    tx->c.Close();  // its LServer then closes the broker link, after publishing the burst
    ASSERT_TRUE(rx->WaitText("burst 299")) << b->LogText();
    EXPECT_EQ(rx->texts, want);
    const int publications = watcher.Received(Ms(300));
    EXPECT_GE(publications, 1);
    EXPECT_LE(publications, 10) << "one publication per loop turn and topic, not per notification";
}

// Notifications given to a topic while its last publication is
// unacknowledged wait and go together at the acknowledgement, so a slow
// broker gets fewer publications; but no longer than a bounded wait, when
// the acknowledgement is later still. Every one arrives once, in order.
TEST_F(Net, WhileAPublicationIsUnacknowledgedTheNextOnesGoTogether) {
    struct Case {
        Ms ackDelay, spacing;
        int minPublications, maxPublications;
    } cases[] = {
        {Ms(150), Ms(5), 2, 8},      // 40 over 0.2 s: a few batches, each at an acknowledgement
        {Ms(2000), Ms(50), 4, 9},    // 40 over 2 s: each wait (0.5 s) ends before the acknowledgement
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ackDelay.count());
        RawMqtt watcher(broker->Port());
        ASSERT_TRUE(watcher.Subscribe(lsrv::RepositoryTopic("slow")));
        Relay relay(broker->Port(), c.ackDelay);
        auto tx = std::make_unique<Peer>(a->Port(), "slow", std::vector<std::string>{}, relay.Address());
        auto rx = OnB("slow", {});
        ASSERT_TRUE(tx->Net()) << a->LogText();
        ASSERT_TRUE(rx->Net());
        std::vector<std::string> want;
        for (int i = 0; i < 40; ++i) {
            want.push_back("n " + std::to_string(i));
            tx->c.Notify(BCMSG_NOTIFYALL, want.back());
            std::this_thread::sleep_for(c.spacing);
        }
        ASSERT_TRUE(rx->WaitText("n 39")) << a->LogText();
        rx->Until([] { return false; }, Ms(200));  // a second copy would come now
        EXPECT_EQ(rx->texts, want);
        const int publications = watcher.Received(Ms(300));
        EXPECT_GE(publications, c.minPublications);
        EXPECT_LE(publications, c.maxPublications);
        tx.reset();
        rx.reset();
    }
}
