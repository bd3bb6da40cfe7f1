// The client inside a host as real ones are: one that takes timer signals
// while it sends, one on a port of its own.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/time.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <thread>
#include <string>

#include "Support.h"
#include "tarnlclient61/TarnClient.h"

using namespace lsrvtest;

namespace {

constexpr std::size_t kLong = 10 * 1024 * 1024;

// Counts the broadcasts that arrive exactly as sent: "NN " and then the
// common body.
struct Checker : CTarnClientCustomer {
    explicit Checker(const std::string& body) : m_body(body) {}
    void BroadcastReceived(CString& s) override {
        const std::size_t n = static_cast<std::size_t>(s.GetLength());
        const bool whole = n == m_body.size() + 3 && s.GetString()[2] == ' ' &&
                           std::memcmp(s.GetString() + 3, m_body.data(), m_body.size()) == 0;
        (whole ? m_whole : m_broken).fetch_add(1);
    }
    const std::string& m_body;
    std::atomic<int> m_whole{0}, m_broken{0};
};

std::atomic<long> g_ticks{0};
void OnTick(int) { g_ticks.fetch_add(1, std::memory_order_relaxed); }

// A wall-clock timer with a restarting handler, as GUI toolkits and process
// libraries install; stopped with the object. The handler stays for the
// process's life: a signal generated before the timer stopped may still be
// delivered afterwards (ThreadSanitizer defers them), and under the default
// action it would end the process.
class Ticker {
public:
    explicit Ticker(long us) {
        struct sigaction sa {};
        sa.sa_handler = OnTick;
        sa.sa_flags = SA_RESTART;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGALRM, &sa, nullptr);
        itimerval t{{0, us}, {0, us}};
        setitimer(ITIMER_REAL, &t, nullptr);
    }
    ~Ticker() {
        itimerval off{};
        setitimer(ITIMER_REAL, &off, nullptr);
    }
    Ticker(const Ticker&) = delete;
    Ticker& operator=(const Ticker&) = delete;
};

class HostTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!tk::HostIsLoopback()) GTEST_SKIP() << "the host name does not resolve to a loopback address";
    }
};

// The host's environment for launches: a search path whose first folder
// holds only the launcher, a state folder for the launched LServer's log;
// put back, and every LServer launched ended by its logged pid, after the
// test.
class HostLaunch : public HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        if (IsSkipped()) return;
        bin = TempDir();
        ASSERT_EQ(symlink(JVHOST61_PATH, (bin + "/jvhost61").c_str()), 0);
        state = TempDir();
        Set("PATH", bin + ":" + std::getenv("PATH"));
        Set("XDG_STATE_HOME", state);
        // Only a bound on its life.
        Set("TARN_LSERVER_IDLE_EXIT", "30");
    }
    void TearDown() override {
        std::string log = LServerLog();
        if (HasFailure()) ADD_FAILURE() << "the launched LServer's log:\n" << log;
        for (pid_t pid : Launched()) {
            if (kill(pid, SIGTERM) != 0) continue;  // gone already
            if (!WaitUntil([&] { return kill(pid, 0) != 0; }, Ms(10000))) kill(pid, SIGKILL);
        }
        for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
            if (it->second.first) setenv(it->first.c_str(), it->second.second.c_str(), 1);
            else unsetenv(it->first.c_str());
        }
    }
    void Set(const std::string& name, const std::string& value) {
        const char* old = std::getenv(name.c_str());
        saved.emplace_back(name, std::make_pair(old != nullptr, old ? std::string(old) : std::string()));
        setenv(name.c_str(), value.c_str(), 1);
    }
    std::string LServerLog() const { return ReadFile(state + "/tarn/lserver.log"); }
    // The pids of the LServers that said they listen, and on which port.
    std::vector<pid_t> Launched(std::vector<int>* ports = nullptr) const {
        std::vector<pid_t> pids;
        const std::string log = LServerLog();
        const std::regex started("lserver\\[([0-9]+)\\] lserver .* listening at [^\\n]*:([0-9]+)");
        for (auto it = std::sregex_iterator(log.begin(), log.end(), started); it != std::sregex_iterator(); ++it) {
            pids.push_back(std::stoi((*it)[1]));
            if (ports) ports->push_back(std::stoi((*it)[2]));
        }
        return pids;
    }

    std::string bin, state;
    std::vector<std::pair<std::string, std::pair<bool, std::string>>> saved;
};

}  // namespace

// Long notifications from a host whose process takes a timer signal every
// 1 ms and every 100 us: every one arrives whole, and the LServer saw
// nothing it could not parse.
TEST_F(HostTest, LongNotificationsArriveWholeUnderATimerSignal) {
    LServer server;
    std::string body(kLong, 'b');
    for (std::size_t i = 0; i < body.size(); i += 4099) body[i] = static_cast<char>('a' + i % 23);
    Checker sent(body), got(body);
    CTarnClient a(&sent, server.Port()), b(&got, server.Port());
    ASSERT_EQ(a.GetState(), BOFF);
    ASSERT_EQ(b.GetState(), BOFF);
    CString repos("signals");
    a.SetRepos(repos);
    b.SetRepos(repos);
    b.SetState(BNET);
    ASSERT_TRUE(WaitUntil([&] { return b.GetState() == BLOCAL; }));
#if defined(TARN_SANITIZED)
    constexpr int kCount = 5;  // the same path; the sanitizers' copies of 10 MiB texts are slow
#else
    constexpr int kCount = 20;
#endif
    int expected = 0;
    for (long us : {1000L, 100L}) {
        const long ticksBefore = g_ticks.load();
        {
            Ticker ticker(us);
            for (int i = 0; i < kCount; ++i) {
                CString text;
                text.Format("%02d ", i);
                text += body.c_str();
                a.NotifyAll(text, 1);
            }
            expected += kCount;
            EXPECT_TRUE(WaitUntil([&] { return got.m_whole.load() + got.m_broken.load() >= expected; }, Ms(20000)))
                << us << " us: " << got.m_whole.load() << " whole";
        }
        EXPECT_GT(g_ticks.load() - ticksBefore, 20) << "the timer at " << us << " us hardly ran";
    }
    EXPECT_EQ(got.m_whole.load(), expected);
    EXPECT_EQ(got.m_broken.load(), 0);
    EXPECT_EQ(sent.m_whole.load() + sent.m_broken.load(), 0);
    EXPECT_EQ(server.LogText().find("does not parse"), std::string::npos) << server.LogText();
}

// A host on a port of the system's choosing with nobody listening there:
// one launch starts the LServer on the client's port (given in the
// child's environment, over whatever the host has set), and the client is
// BOFF; the host's own environment is as it was.
TEST_F(HostLaunch, TheLaunchedLServerListensOnTheClientsPort) {
    PortHold decoy(tk::HostAddress());
    Set("TARN_LSERVER_PORT", std::to_string(decoy.Port()));
    PortHold held(tk::HostAddress(), /*shared=*/true);
    Checker inbox(std::string{});
    {
        CTarnClient client(&inbox, held.Port());
        EXPECT_EQ(client.GetState(), BOFF);
    }
    EXPECT_EQ(std::getenv("TARN_LSERVER_PORT"), std::to_string(decoy.Port()));
    std::vector<int> ports;
    ASSERT_TRUE(WaitUntil([&] { return !Launched().empty(); })) << LServerLog();
    EXPECT_EQ(Launched(&ports).size(), 1u);
    EXPECT_EQ(ports, std::vector<int>{held.Port()});
}

// An LServer killed under its clients: the two that reconnect launch a new
// one on their port, set up again, return to their states and exchange
// broadcasts again within seconds; one that does not stays BINOP.
TEST_F(HostLaunch, ReconnectingClientsSurviveTheirLServersKill) {
    PortHold held(tk::HostAddress(), /*shared=*/true);
    tk::LServerOptions options;
    options.port = held.Port();
    auto first = std::make_unique<LServer>(options);
    struct Ends : CTarnStateObserver {
        std::atomic<int> reconnected{0}, ended{0};
        std::mutex m;
        std::string seen;  // every report, for a failure's message
        void StateChanged(int nState, int nReason) override {
            {
                std::lock_guard<std::mutex> lock(m);
                seen += " " + std::to_string(nState) + "/" + std::to_string(nReason);
            }
            if (nReason == TARN_REASON_RECONNECTED) reconnected.fetch_add(1);
            if (nState == BINOP && nReason >= TARN_REASON_CLOSED && nReason <= TARN_REASON_ERROR) ended.fetch_add(1);
            // The LServer's answer to the state sent again: it has the setup.
            if (nState == BINOP) answered.store(false);
            else if (nReason == TARN_REASON_LSERVER && reconnected.load() > 0) answered.store(true);
        }
        std::atomic<bool> answered{false};
        std::string Seen() {
            std::lock_guard<std::mutex> lock(m);
            return seen;
        }
    } endsA, endsB;
    Checker inboxA(std::string{}), inboxB(std::string{}), inboxC(std::string{});
    CTarnClient a(&inboxA, held.Port()), b(&inboxB, held.Port()), c(&inboxC, held.Port());
    ASSERT_EQ(a.GetState(), BOFF);
    a.SetReconnect(true);
    b.SetReconnect(true);
    a.SetStateObserver(&endsA);
    b.SetStateObserver(&endsB);
    CString repos("survivors");
    for (CTarnClient* client : {&a, &b, &c}) client->SetRepos(repos);
    a.SetState(BNET);  // answered BLOCAL: no network link
    b.SetState(BNET);
    c.SetState(BLOCAL);
    ASSERT_TRUE(WaitUntil([&] { return a.GetState() == BLOCAL && b.GetState() == BLOCAL; }));
    CString hello("00 before");
    a.NotifyAll(hello, 1);
    // Any text but the body counts as broken here.
    ASSERT_TRUE(WaitUntil([&] { return inboxB.m_broken.load() == 1 && inboxC.m_broken.load() == 1; }));

    const auto killed = std::chrono::steady_clock::now();
    first->Kill();
    // The kill may close the clients' links a moment before the listening
    // socket: an attempt can reach that socket and be reset, and the
    // client tries again. Linked for good once the new LServer answers.
    ASSERT_TRUE(WaitUntil([&] { return endsA.answered.load() && endsB.answered.load(); }, Ms(15000)))
        << "a:" << endsA.Seen() << "\nb:" << endsB.Seen();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count();
    std::printf("both linked again and answered %.2f s after the kill\n", seconds);
    EXPECT_LE(endsA.ended.load(), 2) << endsA.Seen();
    EXPECT_LE(endsB.ended.load(), 2) << endsB.Seen();
    EXPECT_EQ(a.GetState(), BLOCAL);
    EXPECT_EQ(b.GetState(), BLOCAL);
    EXPECT_EQ(c.GetState(), BINOP);
    EXPECT_EQ(Launched().size(), 1u) << "one relaunch serves both";
    CString again("01 after"), back("02 back");
    a.NotifyAll(again, 1);
    EXPECT_TRUE(WaitUntil([&] { return inboxB.m_broken.load() == 2; }));
    b.NotifyAll(back, 1);
    EXPECT_TRUE(WaitUntil([&] { return inboxA.m_broken.load() == 1; }));
    EXPECT_EQ(inboxC.m_broken.load(), 1);  // only the broadcast from before
}

// A notification past the LServer's bound is refused before anything is
// sent, with a message and exit status 1 (one at the bound would go).
TEST_F(HostLaunch, TarnNotifyRefusesATextPastTheBound) {
    const std::string dir = TempDir();
    {
        std::ofstream big(dir + "/big", std::ios::binary);
        const std::string mib(1 << 20, 'x');
        for (int i = 0; i < 64; ++i) big << mib;
        big << 'x';
    }
    const pid_t p = Spawn({TARN_PATH, "notify", "--all", "-f", dir + "/big"}, {}, "", dir + "/err");
    EXPECT_EQ(WaitExit(p, Ms(15000)), 1);
    const std::string err = ReadFile(dir + "/err");
    EXPECT_NE(err.find("too long for a notification"), std::string::npos) << err;
    EXPECT_TRUE(Launched().empty()) << "nothing was launched for it";
}

// A launched LServer has nobody to tell on standard error: a bad setting
// in its environment is named in its state log before it exits.
TEST_F(HostLaunch, ALaunchedLServerWithABadSettingSaysWhyInItsLog) {
    const std::pair<const char*, const char*> cases[] = {
        {"TARN_LSERVER_THREADS", "999"}, {"TARN_LSERVER_IDLE_EXIT", "soon"}, {"TARN_LSERVER_PORT", "70000"}};
    size_t lines = 0;
    for (const auto& c : cases) {
        std::map<std::string, std::string> env = {{"XDG_STATE_HOME", state}, {c.first, c.second}};
        const pid_t p = Spawn({JVHOST61_PATH, "meridian/repos/tools/kestrel/bcast/bcserver/LocalServer"}, env);
        EXPECT_EQ(WaitExit(p, Ms(10000)), 0) << c.first;
        const std::string expected = std::string("cannot start: ") + c.first + "=" + c.second;
        EXPECT_TRUE(WaitUntil([&] { return LServerLog().find(expected) != std::string::npos; })) << expected;
        ++lines;
    }
    EXPECT_TRUE(Launched().empty());
    EXPECT_EQ(lines, 3u);
}

// An idle exit of 0 seconds means none: the LServer waits for its clients.
TEST_F(HostTest, AnIdleExitOfZeroMeansStay) {
    tk::LServerOptions options;
    options.idleExit = 0;
    LServer server(options);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(server.Running());
    Checker inbox(std::string{});
    CTarnClient client(&inbox, server.Port());
    EXPECT_EQ(client.GetState(), BOFF);
    EXPECT_EQ(server.LogText().find("exiting"), std::string::npos) << server.LogText();
}
