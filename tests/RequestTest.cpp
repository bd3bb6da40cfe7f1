// The host's requests: gates, what reaches the wire, lines, and the state
// that SetState records.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "tarnmsg61/TarnMsg.h"
#include "tarnmsg61/Frame.h"
#include "support/TestSupport.h"

using namespace tt;
using plat::faults::Call;

namespace {

struct Request {
    const char* name;
    std::function<void(TestClient&)> run;
    int code;                         // what it sends
    std::vector<std::string> fields;  // decoded payload
    std::string line;                 // its diagnostics line, if any
    bool refusedInBoff;
};

std::string LongText();

std::vector<Request> Requests() {
    return {
        {"Attach", [](TestClient& c) { CString a("first"), b("second"); c.Attach(a, b); }, 103, {"first", "second"}, "", false},
        {"SetRepos", [](TestClient& c) { CString r("repos"); c.SetRepos(r); }, 202, {"repos"}, "", false},
        {"SelectServer", [](TestClient& c) { CString s("broker:1883"); c.SelectServer(s); }, 201, {"broker:1883"}, "", false},
        {"AddTarget", [](TestClient& c) { CString t(""); c.AddTarget(t); }, 101, {""}, "", false},
        {"DelTarget", [](TestClient& c) { CString t("t2"); c.DelTarget(t); }, 102, {"t2"}, "", false},
        {"Notify", [](TestClient& c) { CString t("n"); c.Notify(t, 0); }, 104, {"n"}, "Sending Notify\n", true},
        {"LocalNotify", [](TestClient& c) { CString t("ln"); c.Notify(t, 1); }, 105, {"ln"}, "Sending Local Notify\n", true},
        {"LocalNotifyMinusOne", [](TestClient& c) { CString t("m"); c.Notify(t, -1); }, 105, {"m"}, "Sending Local Notify\n", true},
        {"NotifyAll", [](TestClient& c) { CString t("all"); c.NotifyAll(t, 0); }, 106, {"all"}, "Sending Notify All\n", false},
        {"LocalNotifyAll", [](TestClient& c) { CString t(""); c.NotifyAll(t, 7); }, 107, {""}, "Sending Local Notify All\n", false},
        // Long texts go out from where they are, in the same form.
        {"LongNotify", [](TestClient& c) { CString t(LongText().c_str()); c.Notify(t, 0); }, 104, {LongText()}, "Sending Notify\n", true},
        {"LongNotifyAll", [](TestClient& c) { CString t(LongText().c_str()); c.NotifyAll(t, 1); }, 107, {LongText()}, "Sending Local Notify All\n", false},
    };
}

std::string LongText() {
    std::string s(100000, 'x');
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(1 + i % 255);  // ';' and the marker's bytes too
    return s;
}

class RequestGateTest : public LinkedTest, public ::testing::WithParamInterface<int> {
protected:
    // Everything the client sent up to the sentinel (which it always sends
    // in an operative state).
    std::vector<Decoded> UpToSentinel() {
        CString s("#sentinel");
        client->NotifyAll(s, 1);
        std::vector<Decoded> got;
        for (;;) {
            Decoded d = Next();
            if (d.nType == -1 || (d.nType == 107 && d.fields == std::vector<std::string>{"#sentinel"})) break;
            got.push_back(d);
        }
        return got;
    }
};

TEST_P(RequestGateTest, EveryRequestInEveryState) {
    const int state = GetParam();
    if (state == BNET || state == BLOCAL) ReachState(state);
    if (state == BINOP) {
        peer.CloseConnection();
        ASSERT_TRUE(client->WaitState(BINOP));
    }
    for (const Request& r : Requests()) {
        SCOPED_TRACE(r.name);
        diag.Clear();
        int sends = plat::faults::Calls(Call::send);
        r.run(*client);
        bool refused = state == BINOP || (state == BOFF && r.refusedInBoff);
        if (state == BINOP) {
            EXPECT_EQ(plat::faults::Calls(Call::send), sends);
            EXPECT_TRUE(diag.Lines().empty());
            continue;
        }
        std::vector<std::string> lines = diag.Lines();
        std::vector<Decoded> got = UpToSentinel();
        if (refused) {
            EXPECT_TRUE(got.empty());
            EXPECT_TRUE(lines.empty());
        } else {
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0].nType, r.code);
            EXPECT_EQ(got[0].fields, r.fields);
            EXPECT_EQ(lines, r.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{r.line});
        }
    }
    // SetState last: it moves the client.
    int other = state == BNET ? BLOCAL : BNET;
    client->SetState(other);
    if (state == BINOP) {
        EXPECT_EQ(client->State(), BINOP);
        return;
    }
    std::vector<Decoded> got = UpToSentinel();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].nType, 200);
    EXPECT_EQ(got[0].fields, std::vector<std::string>{BcStateWord(other)});
    EXPECT_EQ(client->State(), other);
}

INSTANTIATE_TEST_SUITE_P(States, RequestGateTest, ::testing::Values(BNET, BLOCAL, BOFF, BINOP),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(info.param == BINOP ? "BINOP" : BcStateWord(info.param));
                         });

// A NUL would cut the text on receipt: such a notification is not sent,
// short or long, though its line is written.
TEST_F(LinkedTest, ANotificationHoldingANulIsNotSent) {
    ReachState(BNET);
    for (size_t len : {size_t{5}, size_t{200000}}) {
        std::string text(len, 'n');
        text[len / 2] = '\0';
        diag.Clear();
        int sends = plat::faults::Calls(Call::send);
        CString s(text.data(), static_cast<int>(text.size()));
        client->NotifyAll(s, 0);
        EXPECT_EQ(plat::faults::Calls(Call::send), sends) << len;
        EXPECT_EQ(diag.Lines(), std::vector<std::string>{"Sending Notify All\n"}) << len;
    }
}

// The LServer ends the link of a message past its bound: a notification
// whose message would be one byte longer is refused here, loudly; one at
// the bound goes out whole.
TEST_F(LinkedTest, ANotificationPastTheLServersBoundIsNotSent) {
    ReachState(BNET);
    char head[tarnmsg::kOneFieldHeadMax];
    // The head's length does not change between these two text lengths.
    const size_t atBound = tarnframe::kMaxMessageBytes - 1 -
                           tarnmsg::PutOneFieldHead(BCMSG_NOTIFYALL, tarnframe::kMaxMessageBytes, head);
    std::string text(atBound + 1, 'L');
    diag.Clear();
    int sends = plat::faults::Calls(Call::send);
    CString past(text.data(), static_cast<int>(text.size()));
    client->NotifyAll(past, 0);
    EXPECT_EQ(plat::faults::Calls(Call::send), sends);
    EXPECT_EQ(diag.Lines(), (std::vector<std::string>{"Sending Notify All\n", "Notification too long - not sent\n"}));
    EXPECT_EQ(client->State(), BNET);
    text.pop_back();
    CString at(text.data(), static_cast<int>(text.size()));
    std::thread sender([&] { client->NotifyAll(at, 0); });
    std::string got;
    const bool read = peer.ReadMessage(&got);
    sender.join();
    ASSERT_TRUE(read);
    EXPECT_EQ(got.size(), tarnframe::kMaxMessageBytes);
    EXPECT_TRUE(got.compare(got.size() - 3, 3, "LL;") == 0);
}

TEST_F(LinkedTest, SetStateSendsNothingForTheCurrentStateOrAValueWithoutWord) {
    ReachState(BNET);
    int sends = plat::faults::Calls(Call::send);
    for (int n : std::vector<int>{BNET, BINOP, -1, 7}) {
        client->SetState(n);
        EXPECT_EQ(client->State(), BNET) << n;
    }
    EXPECT_EQ(plat::faults::Calls(Call::send), sends);
}

TEST_F(LinkedTest, SetStateRecordsTheStateWhenTheSendFails) {
    ReachState(BNET);
    plat::faults::Fail(Call::send, plat::WSAECONNRESET);
    client->SetState(BOFF);
    EXPECT_EQ(client->State(), BOFF);
    EXPECT_TRUE(peer.Silent(milliseconds(30)));
}

TEST_F(LinkedTest, AStateFromTheLServerFollowsSetState) {
    client->SetState(BNET);
    EXPECT_EQ(client->State(), BNET);
    EXPECT_EQ(Next().nType, 200);
    ReachState(BLOCAL);
}

// Requests from two threads at once, one of them standing for the host's
// callback: the frames of one message never mix with another's.
TEST_F(LinkedTest, LongMessagesFromTwoThreadsNeverInterleave) {
    ReachState(BNET);
    const int kEach = 40;
    auto text = [](int thread, int i) {
        return std::string(1, static_cast<char>('A' + thread)) + std::to_string(i) + ":" +
               std::string(70000 + 1000 * i, static_cast<char>('a' + thread));
    };
    std::vector<std::thread> senders;
    for (int t = 0; t < 2; ++t)
        senders.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                CString s(text(t, i).c_str());
                client->NotifyAll(s, 0);
            }
        });
    int next[2] = {0, 0};
    bool ok = true;
    for (int n = 0; n < 2 * kEach && ok; ++n) {
        Decoded d = Next();
        ok = d.nType == 106 && d.fields.size() == 1 && !d.fields[0].empty();
        if (!ok) break;
        int t = d.fields[0][0] - 'A';
        ok = (t == 0 || t == 1) && d.fields[0] == text(t, next[t]);
        if (ok) ++next[t];
    }
    if (!ok) peer.CloseConnection();  // lets blocked senders fail
    for (auto& s : senders) s.join();
    EXPECT_TRUE(ok);
    EXPECT_EQ(next[0], kEach);
    EXPECT_EQ(next[1], kEach);
}

}  // namespace

namespace {

// The LServer's answer to a SetState may come before SetState has recorded
// its own value: the answer stays. A long message holding the sender makes
// the window wide: SetState waits for its turn while the answer arrives.
TEST_F(LinkedTest, AnInboundStateDuringSetStateIsNotOverwritten) {
    std::string big(16 * 1024 * 1024, 'b');
    int sends = plat::faults::Calls(Call::send);
    std::thread longSend([&] {
        CString s(big.c_str());
        client->NotifyAll(s, 0);  // blocks: the peer is not reading yet
    });
    // Once it sends it holds the sender until the peer reads.
    ASSERT_TRUE(WaitUntil([&] { return plat::faults::Calls(Call::send) > sends; }));
    // SetState takes its send buffer after it has noted the state it starts
    // from, just before it waits for the sender.
    const int buffers = plat::faults::Calls(Call::MemAlloc);
    std::thread setState([&] { client->SetState(BNET); });
    ASSERT_TRUE(WaitUntil([&] { return plat::faults::Calls(Call::MemAlloc) > buffers; }));
    ASSERT_TRUE(peer.WriteState("BLOCAL"));
    ASSERT_TRUE(client->WaitState(BLOCAL));
    Decoded first = Next();  // drains the long message, then SetState's
    Decoded second = Next();
    longSend.join();
    setState.join();
    EXPECT_EQ(first.nType, 106);
    EXPECT_EQ(second.nType, 200);
    EXPECT_EQ(client->State(), BLOCAL);
}

}  // namespace
