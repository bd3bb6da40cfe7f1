// The real client and the tarn command against the LServer: launched
// through jvhost61 on the search path, as on a user's machine.
#include <gtest/gtest.h>

#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <regex>

#include "Support.h"
#include "tarnlclient61/TarnClient.h"

using namespace lsrvtest;

namespace {

// The client connects to the host name's first address: only test where
// that is a loopback address.
bool HostIsLoopback() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) return false;
    hostent* h = gethostbyname(name);
    if (!h || h->h_addrtype != AF_INET || !h->h_addr_list[0]) return false;
    return static_cast<unsigned char>(h->h_addr_list[0][0]) == 127;
}

class Client : public CTarnClient {
public:
    using CTarnClient::CTarnClient;
    int State() const { return m_nState.load(); }
};

struct Inbox : CTarnClientCustomer {
    std::mutex m;
    std::vector<std::string> got;
    void BroadcastReceived(CString& s) override {
        std::lock_guard<std::mutex> g(m);
        got.emplace_back(s.GetString());
    }
    size_t Size() {
        std::lock_guard<std::mutex> g(m);
        return got.size();
    }
};

// A search path whose first folder holds only the launcher, a state folder
// for the launched LServer's log, and a port of its own; each launched
// LServer is ended by its logged pid after the test.
class Launched : public ::testing::Test {
protected:
    void SetUp() override {
        if (!HostIsLoopback()) GTEST_SKIP() << "the host name does not resolve to a loopback address";
        bin = TempDir();
        ASSERT_EQ(symlink(JVHOST61_PATH, (bin + "/jvhost61").c_str()), 0);
        state = TempDir();
        held = std::make_unique<PortHold>(tk::HostAddress(), /*shared=*/true);  // the launched LServer's
        port = held->Port();
        env = {{"PATH", bin + ":" + std::getenv("PATH")},
               {"TARN_LSERVER_PORT", std::to_string(port)},
               // Only a bound on its life: an idle exit near the client's
               // one-second retry pause would race it.
               {"TARN_LSERVER_IDLE_EXIT", "30"},
               {"XDG_STATE_HOME", state}};
    }
    void TearDown() override {
        std::string log = ReadFile(state + "/tarn/lserver.log");
        if (HasFailure()) ADD_FAILURE() << "the launched LServer's log:\n" << log;
        // Every LServer launched here, ended by its logged pid.
        const std::regex started("lserver\\[([0-9]+)\\] lserver .* listening");
        for (auto it = std::sregex_iterator(log.begin(), log.end(), started); it != std::sregex_iterator(); ++it) {
            const pid_t pid = std::stoi((*it)[1]);
            if (kill(pid, SIGTERM) != 0) continue;  // gone already
            if (!WaitUntil([&] { return kill(pid, 0) != 0; }, Ms(10000))) kill(pid, SIGKILL);
        }
    }
    void UseEnvironment() {
        for (auto& kv : env) setenv(kv.first.c_str(), kv.second.c_str(), 1);
    }

    std::string bin, state;
    std::unique_ptr<PortHold> held;
    int port = 0;
    std::map<std::string, std::string> env;
};

}  // namespace

TEST_F(Launched, ClientLaunchesTheLServerAndTwoClientsTalk) {
    std::string savedPath = std::getenv("PATH");
    UseEnvironment();
    Inbox ia, ib;
    {
        Client a(&ia, port);
        EXPECT_EQ(a.State(), BOFF);
        Client b(&ib, port);  // finds it running
        ASSERT_EQ(b.State(), BOFF);
        CString repos("r"), text("across");
        a.SetRepos(repos);
        b.SetRepos(repos);
        b.SetState(BNET);
        // The answer makes b BLOCAL, and shows the LServer has b's setup.
        EXPECT_TRUE(WaitUntil([&] { return b.State() == BLOCAL; }));
        a.NotifyAll(text, 1);
        EXPECT_TRUE(WaitUntil([&] { return ib.Size() == 1; }));
        EXPECT_EQ(ia.Size(), 0u);
    }
    setenv("PATH", savedPath.c_str(), 1);
    // The LServer writes its log in batches.
    EXPECT_TRUE(WaitUntil([&] { return ReadFile(state + "/tarn/lserver.log").find("connected from 127.") != std::string::npos; }));
}

TEST_F(Launched, TarnListenAndNotifyInTwoProcesses) {
    std::string dir = TempDir();
    pid_t listen = Spawn({TARN_PATH, "listen", "--repos", "demo", "--count", "1", "--timeout", "30"}, env,
                         dir + "/out", dir + "/err");
    ASSERT_TRUE(WaitUntil([&] { return ReadFile(dir + "/err").find("listening") != std::string::npos; },
                        Ms(10000))) << ReadFile(dir + "/err");
    // tarn listen says "listening" once its requests are written; a round
    // trip of another connection lets the LServer take them in first.
    RawClient probe(port);
    probe.Sync();
    pid_t notify = Spawn({TARN_PATH, "notify", "--repos", "demo", "--all", "hello there"}, env);
    EXPECT_EQ(WaitExit(notify, Ms(15000)), 0);
    EXPECT_EQ(WaitExit(listen, Ms(15000)), 0) << ReadFile(dir + "/err");
    EXPECT_EQ(ReadFile(dir + "/out"), "hello there\n");
}

TEST_F(Launched, TarnSaysSoWhenThereIsNoLServer) {
    std::string dir = TempDir();
    auto noLauncher = env;
    noLauncher["PATH"] = dir;  // no jvhost61 anywhere
    pid_t p = Spawn({TARN_PATH, "notify", "--all", "x"}, noLauncher, "", dir + "/err");
    EXPECT_EQ(WaitExit(p, Ms(15000)), 1);
    std::string err = ReadFile(dir + "/err");
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find("could be launched"), std::string::npos) << err;
}

// Every line of `tarn listen --json` is valid JSON: quotes and control
// characters escaped, UTF-8 kept, any other byte read as Latin-1.
TEST_F(Launched, TarnListenJsonEscapesWhatJsonCannotCarry) {
    struct Case {
        std::string text, json;
    } cases[] = {
        {"say \"hi\"\tnow\\", "{\"text\":\"say \\\"hi\\\"\\tnow\\\\\"}\n"},
        {"caf\xC3\xA9", "{\"text\":\"caf\xC3\xA9\"}\n"},
        {"caf\xE9", "{\"text\":\"caf\\u00e9\"}\n"},
    };
    // The first case's tarn launches the LServer; held open, it cannot idle
    // out while the next case's tarn connects.
    std::unique_ptr<RawClient> keeper;
    for (const Case& c : cases) {
        std::string dir = TempDir();
        pid_t listen = Spawn({TARN_PATH, "listen", "--json", "--repos", "json", "--count", "1", "--timeout", "30"},
                             env, dir + "/out", dir + "/err");
        ASSERT_TRUE(WaitUntil([&] { return ReadFile(dir + "/err").find("listening") != std::string::npos; },
                            Ms(10000)))
            << ReadFile(dir + "/err") << ReadFile(state + "/tarn/lserver.log");
        if (!keeper) keeper = std::make_unique<RawClient>(port);
        RawClient probe(port);
        probe.Sync();
        pid_t notify = Spawn({TARN_PATH, "notify", "--repos", "json", "--all", c.text}, env);
        EXPECT_EQ(WaitExit(notify, Ms(15000)), 0);
        EXPECT_EQ(WaitExit(listen, Ms(15000)), 0) << ReadFile(dir + "/err");
        EXPECT_EQ(ReadFile(dir + "/out"), c.json);
    }
}
