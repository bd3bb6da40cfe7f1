// Construction and destruction of the client, the connection attempt and
// the launch of the LServer.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <ostream>
#include <set>
#include <thread>

#include "peldg61/Peldg.h"
#include "support/TestSupport.h"

using namespace tt;
using plat::faults::Call;

namespace {

const std::string kV21 = "Starting Windows sockets v2.1\n";
const std::string kV11 = "Starting Windows sockets v1.1\n";
const std::string kLaunching = "Launching meridian.repos.tools.kestrel.bcast.bcserver.LocalServer\n";

class ConnectionTest : public ::testing::Test {
protected:
    void SetUp() override { TT_REQUIRE_LOOPBACK_HOST(); }
    FaultScope faults;
    DiagCapture diag;
    Customer customer;
};

TEST_F(ConnectionTest, ConnectsToARunningLServerWithoutLaunchOrPause) {
    Peer peer;
    TestClient client(&customer, peer.Port());
    EXPECT_EQ(client.State(), BOFF);
    EXPECT_TRUE(client.IsConnected());
    EXPECT_TRUE(peer.Accept());
    EXPECT_EQ(plat::faults::Calls(Call::CreateProcessA), 0);
    EXPECT_TRUE(plat::faults::Sleeps().empty());
    EXPECT_EQ(diag.Lines(), (std::vector<std::string>{kV21, "Listener starting up...\n"}));
}

TEST_F(ConnectionTest, OnlyTheLowSixteenBitsOfThePortCount) {
    Peer peer;
    TestClient client(&customer, peer.Port() + 65536);
    EXPECT_EQ(client.State(), BOFF);
    EXPECT_TRUE(peer.Accept());
}

TEST_F(ConnectionTest, LaunchesAndRetriesFiveTimesWhenNobodyListens) {
    FakeLauncher launcher;
    plat::faults::VirtualSleep(true);
    PortHold nobody(HostAddress());  // held, not listened on: refuses
    TestClient client(&customer, nobody.Port());
    EXPECT_EQ(client.State(), BINOP);
    EXPECT_FALSE(client.HasListener());
    EXPECT_EQ(plat::faults::Calls(Call::connect), 6);
    EXPECT_EQ(plat::faults::Sleeps(), std::vector<plat::DWORD>(5, 1000));
    EXPECT_EQ(plat::faults::OpenStartups(), 0);
    EXPECT_EQ(diag.Count(kV21), 6);
    EXPECT_EQ(diag.Count("Failed to connect\n"), 6);
    EXPECT_EQ(diag.Count(kLaunching), 1);
    EXPECT_EQ(diag.Lines().back(), "*** FAILED *** to connect to LServer - going BINOP\n");
    // The launcher got the fixed command line's one argument.
    EXPECT_TRUE(launcher.WaitRun());
    EXPECT_EQ(launcher.Args(), "1:meridian/repos/tools/kestrel/bcast/bcserver/LocalServer\n");
}

TEST_F(ConnectionTest, AServerThatComesUpLateIsReachedOnTheThirdRetry) {
    FakeLauncher launcher;
    PortHold held(HostAddress());
    const int port = held.Port();
    // The stand-in LServer starts listening on the held port after the
    // second retry has been refused, during the third pause.
    std::unique_ptr<Peer> late;
    std::atomic<bool> constructed{false};
    std::thread starter([&] {
        if (WaitUntil([&] { return plat::faults::Sleeps().size() >= 3 || constructed; }, milliseconds(30000)))
            late.reset(new Peer(std::move(held)));
    });
    auto t0 = Clock::now();
    TestClient client(&customer, port);
    auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - t0).count();
    constructed = true;
    starter.join();
    EXPECT_EQ(client.State(), BOFF);
    EXPECT_EQ(plat::faults::Calls(Call::connect), 4);  // the first attempt and three retries
    EXPECT_EQ(plat::faults::Sleeps(), std::vector<plat::DWORD>(3, 1000));
    EXPECT_GE(took, 2900);  // three pauses of 1000 ms
    // The pauses are counted exactly above; this only catches a hang. Under
    // Wine on a busy machine each attempt alone can take a second.
    EXPECT_LT(took, 20000);
}

TEST_F(ConnectionTest, AFailedLaunchEndsTheConstructionWithoutPause) {
    TempDir empty;
    SearchPath path(empty.Path(), /*only=*/true);
    PortHold nobody(HostAddress());
    TestClient client(&customer, nobody.Port());
    EXPECT_EQ(client.State(), BINOP);
    EXPECT_TRUE(plat::faults::Sleeps().empty());
    EXPECT_EQ(plat::faults::Calls(Call::connect), 1);
    EXPECT_EQ(diag.Lines(), (std::vector<std::string>{kV21, "Failed to connect\n", kLaunching,
                                                      "*** FAILED *** to launch JVM\n",
                                                      "*** FAILED *** to start TarnClient - going BINOP\n"}));
}

TEST_F(ConnectionTest, AnInoperativeClientDropsEverythingAndDestroysWithoutSocketWork) {
    TempDir empty;
    SearchPath path(empty.Path(), true);
    PortHold nobody(HostAddress());
    {
        TestClient client(&customer, nobody.Port());
        diag.Clear();
        int closes = plat::faults::Calls(Call::closesocket);
        CString a("a"), b("b");
        client.Attach(a, b);
        client.SetState(BNET);
        client.NotifyAll(a, 0);
        EXPECT_EQ(client.State(), BINOP);
        EXPECT_EQ(plat::faults::Calls(Call::send), 0);
        EXPECT_TRUE(diag.Lines().empty());
        client.DisconnectFromLServer();
        client.DisconnectFromLServer();
        EXPECT_EQ(client.State(), BINOP);
        EXPECT_EQ(plat::faults::Calls(Call::closesocket), closes);
    }
    EXPECT_EQ(diag.Lines(), (std::vector<std::string>{"Client destructor.\n", "Client destructor complete.\n"}));
}

// One connection attempt failing at each step: its lines, and everything
// it took is given back.
struct AttemptFailure {
    const char* name;
    Call call;
    int times;
    std::vector<std::string> lines;
    bool connects;
    int cleanups;
};

// Names the case in test listings.
void PrintTo(const AttemptFailure& c, std::ostream* os) { *os << c.name; }

class AttemptFailureTest : public ConnectionTest, public ::testing::WithParamInterface<AttemptFailure> {};

TEST_P(AttemptFailureTest, LinesAndResources) {
    const AttemptFailure& f = GetParam();
    Peer peer;
    TempDir empty;
    SearchPath path(empty.Path(), true);  // a retry would need a launch: fail it
    TestClient client(&customer, 1);      // a client without connection to run attempts on
    diag.Clear();
    plat::faults::Reset();
    plat::faults::Fail(f.call, plat::WSAEINVAL, 1, f.times);
    bool ok = client.bConnectToLServer(peer.Port());
    EXPECT_EQ(ok, f.connects);
    EXPECT_EQ(client.IsConnected(), f.connects);
    EXPECT_EQ(client.State(), BINOP);  // attempts never touch the state
    EXPECT_EQ(diag.Lines(), f.lines);
    EXPECT_EQ(plat::faults::Calls(Call::WSACleanup), f.cleanups);
    EXPECT_EQ(plat::faults::OpenStartups(), f.connects ? 1 : 0);
    if (f.connects) client.DisconnectFromLServer();
    EXPECT_EQ(plat::faults::OpenStartups(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    EveryStep, AttemptFailureTest,
    ::testing::Values(
        AttemptFailure{"v21refused", Call::WSAStartup, 1, {kV21, kV11}, true, 0},
        AttemptFailure{"bothrefused", Call::WSAStartup, 2, {kV21, kV11, "Failed to start Windows sockets\n"}, false, 0},
        AttemptFailure{"socket", Call::socket, 1, {kV21, "Failed to create socket\n"}, false, 1},
        AttemptFailure{"hostname", Call::gethostname, 1, {kV21, "Failed to read local host name\n"}, false, 1},
        AttemptFailure{"lookup", Call::gethostbyname, 1, {kV21, "Failed to find host\n"}, false, 1},
        AttemptFailure{"connect", Call::connect, 1, {kV21, "Failed to connect\n"}, false, 1}),
    [](const ::testing::TestParamInfo<AttemptFailure>& info) { return std::string(info.param.name); });

TEST_F(ConnectionTest, TheAddressIsTheHostNamesNotAFixedLoopback) {
    // A host name resolving to another address than the one listened on
    // gets no connection (both stay on loopback).
    Peer peer;
    TempDir empty;
    SearchPath path(empty.Path(), true);
    TestClient client(&customer, 1);
    diag.Clear();
    plat::faults::SubstituteHostAddress(0x0200007Fu);  // 127.0.0.2, network order
    EXPECT_FALSE(client.bConnectToLServer(peer.Port()));
    EXPECT_TRUE(diag.Has("Failed to connect\n"));
}

}  // namespace

namespace {

TEST(DiagnosticsDumpTest, DumpsCarryTheUnitAndTheSameTextOnlyWhenTheCategoryIsOn) {
    TT_REQUIRE_LOOPBACK_HOST();
    FaultScope faults;
    DiagCapture diag;
    Customer customer;
    Peer peer;
    PeldgSetDumping("1,2");
    { TestClient client(&customer, peer.Port()); }
    EXPECT_TRUE(diag.Dumps().empty());
    diag.Clear();
    PeldgSetDumping("4740");
    { TestClient client(&customer, peer.Port()); }
    PeldgSetDumping("");
    std::vector<std::pair<std::string, std::string>> expected;
    for (const std::string& line : diag.Lines()) {
        bool listener = line.find("Listener") != std::string::npos || line == ".\n";
        expected.emplace_back(listener ? "TarnServerListener" : "TarnClient", line);
    }
    EXPECT_EQ(diag.Dumps(), expected);
    EXPECT_GE(expected.size(), 6u);
}

}  // namespace

namespace {

// Every dumped (unit, line) pair with the texts it carried.
class PlaceSink {
public:
    PlaceSink() { PeldgSetSink(&PlaceSink::Sink, this); }
    ~PlaceSink() { PeldgSetSink(nullptr, nullptr); }
    std::map<std::pair<std::string, int>, std::set<std::string>> Places() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_places;
    }

private:
    static void Sink(void* ctx, int kind, const char* unit, int line, const char* text) {
        if (kind != PELDG_KIND_DUMP) return;
        auto* self = static_cast<PlaceSink*>(ctx);
        std::lock_guard<std::mutex> lock(self->m_mutex);
        self->m_places[{unit ? unit : "", line}].insert(text ? text : "");
    }
    mutable std::mutex m_mutex;
    std::map<std::pair<std::string, int>, std::set<std::string>> m_places;
};

// A dump names one place: within a unit no line number carries two texts,
// whichever of the unit's files the statements sit in.
TEST(DiagnosticsDumpTest, EachLineOfAUnitNamesOnePlace) {
    TT_REQUIRE_LOOPBACK_HOST();
    FaultScope faults;
    Customer customer;
    PlaceSink sink;
    PeldgSetDumping("4740");
    {
        // Connection, launch and start failing: a client on a port nobody
        // serves, with no launcher to be found.
        TempDir empty;
        SearchPath path(empty.Path(), true);
        TestClient failing(&customer, 1);
    }
    {
        Peer peer;
        TestClient client(&customer, peer.Port());
        ASSERT_TRUE(peer.Accept());
        ASSERT_TRUE(peer.WriteState("BNET"));
        ASSERT_TRUE(peer.WriteState("BLOCAL"));
        ASSERT_TRUE(client.WaitState(BLOCAL));
        CString text("x");
        client.Notify(text, 0);
        client.Notify(text, 1);
        client.NotifyAll(text, 0);
        client.NotifyAll(text, 1);
        // Taken, as an LServer takes them: the client's close does not
        // wait for them.
        for (int i = 0; i < 4; ++i) {
            std::string sent;
            ASSERT_TRUE(peer.ReadMessage(&sent));
        }
        ASSERT_TRUE(peer.WriteBroadcast("b"));
        ASSERT_TRUE(peer.WriteMessage("not a message"));
        ASSERT_TRUE(peer.WriteState("BOFF"));
        ASSERT_TRUE(client.WaitState(BOFF));
        ASSERT_TRUE(customer.WaitFor(1));
        client.MessageReceived("", 0);
        plat::faults::Fail(Call::MemAlloc, 0);
        EXPECT_FALSE(client.bSendMessage("abc", 3));
    }
    PeldgSetDumping("");

    const auto places = sink.Places();
    std::map<std::string, std::set<std::string>> texts;  // per unit
    for (const auto& p : places) {
        EXPECT_EQ(p.second.size(), 1u) << "[" << p.first.first << ":" << p.first.second << "] carries "
                                       << p.second.size() << " texts";
        EXPECT_GT(p.first.second, 0);
        texts[p.first.first].insert(p.second.begin(), p.second.end());
    }
    // Most places were reached, the once colliding ones among them.
    EXPECT_GE(texts["TarnClient"].size(), 18u);
    EXPECT_GE(texts["TarnServerListener"].size(), 4u);
    EXPECT_EQ(texts["TarnClient"].count("Failed to connect\n"), 1u);
    EXPECT_EQ(texts["TarnClient"].count("Client destructor complete.\n"), 1u);
    EXPECT_EQ(texts.size(), 2u);
}

}  // namespace
