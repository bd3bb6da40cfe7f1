// The client talks only to an LServer of its own user: what it does when
// the system names another owner, cannot tell, or has no such lookup.
#include <gtest/gtest.h>

#include "support/TestSupport.h"

using namespace tt;
using plat::faults::Call;

namespace {

const std::string kV21 = "Starting Windows sockets v2.1\n";
const std::string kLaunching = "Launching meridian.repos.tools.kestrel.bcast.bcserver.LocalServer\n";
const std::string kOther = "LServer on this port belongs to another user - refusing\n";
const std::string kUnknown = "Cannot tell who owns the LServer on this port - refusing\n";
const std::string kMissing = "Cannot look up who owns the LServer on this port - refusing\n";

class PeerCheckTest : public ::testing::Test {
protected:
    void SetUp() override { TT_REQUIRE_LOOPBACK_HOST(); }
    FaultScope faults;
    DiagCapture diag;
    Customer customer;
};

TEST_F(PeerCheckTest, AnotherUsersOrAnUnknownLServerIsRefusedAndGetsNothing) {
    struct Case {
        const char* name;
        int owner;          // what the lookup answers
        bool failLookup;    // or the lookup itself fails
        std::string line;
    } cases[] = {
        {"another user", plat::PEER_OTHER_USER, false, kOther},
        {"owner unknown", plat::PEER_OWNER_UNKNOWN, false, kUnknown},
        {"lookup fails", -1, true, kUnknown},
#ifndef _WIN32
        // Linux always has the kernel's lookup: missing, it refuses.
        {"no lookup", plat::PEER_CHECK_UNAVAILABLE, false, kMissing},
#endif
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        plat::faults::Reset();
        diag.Clear();
        FakeLauncher launcher;
        plat::faults::VirtualSleep(true);
        if (k.failLookup) plat::faults::Fail(Call::SocketPeerOwner, 0, 1, 0);
        else plat::faults::PeerOwnerIs(k.owner, 4242);
        Peer peer;
        TestClient client(&customer, peer.Port());
        EXPECT_EQ(client.State(), BINOP);
        EXPECT_FALSE(client.IsConnected());
        EXPECT_FALSE(client.HasListener());
        // Every attempt reached the port and was refused; the construction
        // went on as after any failed attempt.
        EXPECT_EQ(plat::faults::Calls(Call::connect), 6);
        EXPECT_EQ(diag.Count(k.line), 6);
        EXPECT_EQ(diag.Count(kLaunching), 1);
        EXPECT_EQ(diag.Lines().back(), "*** FAILED *** to connect to LServer - going BINOP\n");
        EXPECT_EQ(plat::faults::OpenStartups(), 0);
        // The requests of a refused client go nowhere.
        CString repos("secret-repository");
        client.SetRepos(repos);
        ASSERT_TRUE(peer.Accept());
        EXPECT_TRUE(peer.Silent(milliseconds(100)));
    }
}

TEST_F(PeerCheckTest, OwnUserConnects) {
    plat::faults::PeerOwnerIs(plat::PEER_OWN_USER);
    Peer peer;
    TestClient client(&customer, peer.Port());
    EXPECT_EQ(client.State(), BOFF);
    EXPECT_EQ(diag.Lines(), (std::vector<std::string>{kV21, "Listener starting up...\n"}));
}

#ifndef _WIN32
// The kernel's lookup itself failing (as where netlink sockets cannot be
// made) refuses with its own line.
TEST_F(PeerCheckTest, AMissingLookupRefuses) {
    FakeLauncher launcher;
    plat::faults::VirtualSleep(true);
    plat::faults::Fail(Call::PeerOwnerLookup, 0, 1, 0);
    Peer peer;
    TestClient client(&customer, peer.Port());
    EXPECT_EQ(client.State(), BINOP);
    EXPECT_EQ(diag.Count(kMissing), 6);
}
#else
// Where the system's table names no owner (Wine), the connection is kept,
// without a line of the client's (the LServer says so once).
TEST_F(PeerCheckTest, NoLookupKeepsTheConnection) {
    plat::faults::PeerOwnerIs(plat::PEER_CHECK_UNAVAILABLE);
    Peer peer;
    TestClient client(&customer, peer.Port());
    EXPECT_EQ(client.State(), BOFF);
    EXPECT_EQ(diag.Lines(), (std::vector<std::string>{kV21, "Listener starting up...\n"}));
}
#endif

}  // namespace
