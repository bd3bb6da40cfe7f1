// What the client does with each message from the LServer.
#include <gtest/gtest.h>

#include <ostream>

#include "support/TestSupport.h"

using namespace tt;

namespace {

// Sends single messages to a client linked to a scripted peer, then compares the diagnostic lines,
// the client's state and what the customer was given. The table cases travel over the connection,
// with a closing broadcast to show that the listener is done with them. Null, empty and
// NUL-bearing texts go straight to MessageReceived on the test's own thread, so those tests need
// no waiting.
const std::string kState = "Received State Change\n";
const std::string kBroadcast = "Received Broadcast\n";
const std::string kParseError = "ERROR Parser failed to parse message\n";

struct Inbound {
    const char* name;
    std::string text;  // the whole message text
    // Expected diagnostics in order, without the line for the closing "#sync".
    std::vector<std::string> lines;
    int state;         // afterwards; the client starts in BOFF
    std::vector<std::string> delivered;
};

// Names the case in test listings.
void PrintTo(const Inbound& c, std::ostream* os) { *os << c.name; }

class InboundTest : public LinkedTest, public ::testing::WithParamInterface<Inbound> {};

TEST_P(InboundTest, LinesStateAndDelivery) {
    const Inbound& in = GetParam();
    diag.Clear();
    ASSERT_TRUE(peer.WriteMessage(in.text));
    // Messages are handled in order, so the sync's arrival proves the case before it is finished.
    // A case like notifyCode logs and delivers nothing, leaving no other event to wait for.
    ASSERT_TRUE(peer.WriteBroadcast("#sync"));
    // One more than the case delivers: 2 for "broadcast", 1 for "unparsable".
    ASSERT_TRUE(customer.WaitFor(in.delivered.size() + 1));
    std::vector<std::string> lines = diag.Lines();
    // Must stop here when empty: back() and pop_back() on an empty vector are undefined.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), kBroadcast);
    lines.pop_back();
    EXPECT_EQ(lines, in.lines);
    EXPECT_EQ(client->State(), in.state);
    std::vector<std::string> got = customer.Received();
    got.pop_back();
    EXPECT_EQ(got, in.delivered);
}

// State words match whole and by case: "bnet" and "BLOCAL " log the receipt but leave BOFF. A
// repeated BOFF still logs a change. Code 104 passes silently, while 150 already fails in the
// parser.
INSTANTIATE_TEST_SUITE_P(
    Texts, InboundTest,
    ::testing::Values(
        Inbound{"broadcast", BuildText(100, {"hello"}), {kBroadcast}, BOFF, {"hello"}},
        Inbound{"emptyBroadcast", BuildText(100, {""}), {kBroadcast}, BOFF, {""}},
        Inbound{"stateBNET", BuildText(200, {"BNET"}), {kState, "State Changed to BNET\n"}, BNET, {}},
        Inbound{"stateBLOCAL", BuildText(200, {"BLOCAL"}), {kState, "State Changed to BLOCAL\n"}, BLOCAL, {}},
        Inbound{"stateBOFFAgain", BuildText(200, {"BOFF"}), {kState, "State Changed to BOFF\n"}, BOFF, {}},
        Inbound{"lowerCase", BuildText(200, {"bnet"}), {kState}, BOFF, {}},
        Inbound{"trailingBlank", BuildText(200, {"BLOCAL "}), {kState}, BOFF, {}},
        Inbound{"BINOP", BuildText(200, {"BINOP"}), {kState}, BOFF, {}},
        Inbound{"emptyWord", BuildText(200, {""}), {kState}, BOFF, {}},
        Inbound{"notifyCode", BuildText(104, {"x"}), {}, BOFF, {}},
        Inbound{"unparsable", "this is no message", {kParseError}, BOFF, {}},
        Inbound{"unknownCode", "TM1 150 1 1:x;", {kParseError}, BOFF, {}}),
    [](const ::testing::TestParamInfo<Inbound>& info) { return std::string(info.param.name); });

TEST_F(LinkedTest, NullOrEmptyMessagesOnlyWarn) {
    const std::string kWarning = "WARNING! Received null or empty message from LServer\n";
    diag.Clear();
    // The nonzero length makes the null pointer alone responsible for the warning; the next call
    // tests the length alone.
    client->MessageReceived(nullptr, 5);
    client->MessageReceived("x", 0);
    EXPECT_EQ(diag.Lines(), (std::vector<std::string>{kWarning, kWarning}));
    EXPECT_EQ(customer.Count(), 0u);
}

TEST_F(LinkedTest, ATextIsReadUpToItsFirstNul) {
    std::string text = BuildText(100, {"hi"}) + std::string(1, '\0') + "junk";
    diag.Clear();
    client->MessageReceived(text.data(), static_cast<int>(text.size()));
    EXPECT_EQ(customer.Received(), std::vector<std::string>{"hi"});
    // Length 4 gets past the empty check, yet the text ends at its first byte, hence a parse error
    // and not the warning.
    client->MessageReceived("\0abc", 4);  // an empty text for the parser
    EXPECT_EQ(diag.Lines(), (std::vector<std::string>{kBroadcast, kParseError}));
}

TEST(NullCustomerTest, ABroadcastForNobodyIsDropped) {
    TT_REQUIRE_LOOPBACK_HOST();
    FaultScope faults;
    DiagCapture diag;
    Peer peer;
    TestClient client(nullptr, peer.Port());
    ASSERT_TRUE(peer.Accept());
    ASSERT_TRUE(peer.WriteBroadcast("lost"));
    // With no customer to wait on, this later state change marks that the broadcast was handled.
    ASSERT_TRUE(peer.WriteState("BLOCAL"));
    ASSERT_TRUE(client.WaitState(BLOCAL));
    EXPECT_TRUE(diag.Has("WARNING! No customer to receive the broadcast - dropped\n"));
}

}  // namespace
