// The state a host can watch: every change with its reason and thread,
// and reconnection, against a scripted peer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <ostream>
#include <thread>
#include <vector>

#include "support/TestSupport.h"

using namespace tt;
using plat::faults::Call;

namespace {

struct Event {
    int state, reason;
    bool onCaller;  // on the thread that registered the observer
    bool operator==(const Event& o) const { return state == o.state && reason == o.reason && onCaller == o.onCaller; }
};
std::ostream& operator<<(std::ostream& os, const Event& e) {
    return os << "{" << e.state << ", " << e.reason << (e.onCaller ? ", caller" : ", other") << "}";
}

class Recorder : public CTarnStateObserver {
public:
    Recorder() : m_caller(std::this_thread::get_id()) {}
    void StateChanged(int nState, int nReason) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.push_back({nState, nReason, std::this_thread::get_id() == m_caller});
        m_cv.notify_all();
    }
    std::vector<Event> Events() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }
    // Until an event with that reason has come.
    bool WaitFor(int nReason, milliseconds bound = milliseconds(5000)) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, bound, [&] {
            for (const Event& e : m_events)
                if (e.reason == nReason) return true;
            return false;
        });
    }
    int Count(int nReason) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        int n = 0;
        for (const Event& e : m_events) n += e.reason == nReason;
        return n;
    }

private:
    const std::thread::id m_caller;
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<Event> m_events;
};

class ObserverTest : public LinkedTest {
protected:
    void SetUp() override {
        LinkedTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        client->SetStateObserver(&observer);
    }
    void TearDown() override { client.reset(); }
    // The listener has handled everything the peer wrote before this.
    void Sync() {
        const size_t n = customer.Count();
        ASSERT_TRUE(peer.WriteBroadcast("sync"));
        ASSERT_TRUE(customer.WaitFor(n + 1));
    }
    Recorder observer;
};

TEST_F(ObserverTest, EveryChangeIsReportedWithItsReasonOnItsThread) {
    client->SetState(BLOCAL);
    EXPECT_EQ(observer.Events(), (std::vector<Event>{{BLOCAL, TARN_REASON_HOST, true}}));
    ASSERT_TRUE(peer.WriteState("BNET"));
    ASSERT_TRUE(observer.WaitFor(TARN_REASON_LSERVER));
    ASSERT_TRUE(peer.WriteState("BNET"));  // no change, but the LServer's answer
    Sync();
    client->SetState(BLOCAL);
    // Read, so that the close is an orderly one (unread bytes would reset it).
    for (int i = 0; i < 2; ++i) ASSERT_EQ(Next().nType, BCMSG_STATE);
    peer.CloseConnection();
    ASSERT_TRUE(observer.WaitFor(TARN_REASON_CLOSED));
    client.reset();  // the link has ended already: nothing more
    EXPECT_EQ(observer.Events(), (std::vector<Event>{{BLOCAL, TARN_REASON_HOST, true},
                                                     {BNET, TARN_REASON_LSERVER, false},
                                                     {BNET, TARN_REASON_LSERVER, false},
                                                     {BLOCAL, TARN_REASON_HOST, true},
                                                     {BINOP, TARN_REASON_CLOSED, false}}));
}

TEST_F(ObserverTest, TheEndOfTheLinkIsReportedOnceWithItsReason) {
    // The destruction, a failed receive, an error in the host's callback;
    // a message past the bound is checked with the listener's bound test.
    client.reset();
    EXPECT_EQ(observer.Events(), (std::vector<Event>{{BINOP, TARN_REASON_DESTROYED, true}}));

    Recorder failed;
    Open();
    client->SetStateObserver(&failed);
    plat::faults::Fail(Call::recv, plat::WSAECONNRESET);
    ASSERT_TRUE(peer.WriteBroadcast("one"));
    ASSERT_TRUE(client->WaitState(BINOP));
    ASSERT_TRUE(failed.WaitFor(TARN_REASON_RECV_FAILED));
    client.reset();
    EXPECT_EQ(failed.Events(), (std::vector<Event>{{BINOP, TARN_REASON_RECV_FAILED, false}}));

    Recorder error;
    Open();
    client->SetStateObserver(&error);
    customer.onBroadcast = [](const std::string&) { throw std::runtime_error("host bug"); };
    ASSERT_TRUE(peer.WriteBroadcast("boom"));
    ASSERT_TRUE(error.WaitFor(TARN_REASON_ERROR));
    client.reset();
    customer.onBroadcast = nullptr;
    EXPECT_EQ(error.Events(), (std::vector<Event>{{BINOP, TARN_REASON_ERROR, false}}));
}

// Requests and a destruction from inside the observer, on the listener
// thread: the request's own change is reported after the call that made
// it, never inside it; a destruction from there is not reported.
TEST_F(ObserverTest, TheObserverMayMakeRequestsAndDestroyTheClient) {
    // The listener thread is never joined after destroying its client:
    // what it wrote is published through `done`.
    struct Reacting : CTarnStateObserver {
        std::unique_ptr<TestClient>* client = nullptr;
        std::vector<Event> seen;
        int depth = 0, deepest = 0;
        std::atomic<bool> done{false};
        void StateChanged(int nState, int nReason) override {
            deepest = std::max(deepest, ++depth);
            seen.push_back({nState, nReason, false});
            if (nReason == TARN_REASON_LSERVER && nState == BNET) (*client)->SetState(BLOCAL);
            --depth;
            if (nReason == TARN_REASON_HOST && nState == BLOCAL) {
                client->reset();
                done.store(true);
            }
        }
    } reacting;
    reacting.client = &client;
    client->SetStateObserver(&reacting);
    ASSERT_TRUE(peer.WriteState("BNET"));
    // The request the observer made, taken as an LServer takes it (the
    // destruction's close waits for that).
    EXPECT_EQ(Next().nType, BCMSG_STATE);
    ASSERT_TRUE(WaitUntil([&] { return reacting.done.load(); }));
    // Past its last touch of anything: the thread only unwinds now.
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_EQ(reacting.seen, (std::vector<Event>{{BNET, TARN_REASON_LSERVER, false},
                                                 {BLOCAL, TARN_REASON_HOST, false}}));
    EXPECT_EQ(reacting.deepest, 1);
}

// ---- reconnection ------------------------------------------------------------

class ReconnectTest : public ObserverTest {
protected:
    void SetUp() override {
        ObserverTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        client->SetReconnect(true);
    }
    // The setup a host makes, and what the peer reads of it.
    void SetUpHost() {
        CString repos("r1"), server("s1"), t1("t1"), t2("t2"), t3("t3");
        client->SetRepos(repos);
        client->SelectServer(server);
        client->AddTarget(t1);
        client->AddTarget(t2);
        client->AddTarget(t3);
        client->DelTarget(t1);
        client->SetState(BNET);
        for (int i = 0; i < 7; ++i) ASSERT_NE(Next().nType, -1);
    }
    // What a reconnected client sends again: its setup as it stands.
    void ExpectSetupAgain() {
        const std::vector<std::pair<int, std::vector<std::string>>> expected = {
            {BCMSG_SETREPOS, {"r1"}}, {BCMSG_SELECTSERVER, {"s1"}}, {BCMSG_ADDTARGET, {"t2"}},
            {BCMSG_ADDTARGET, {"t3"}}, {BCMSG_STATE, {"BNET"}}};
        for (const auto& e : expected) {
            Decoded d = Next();
            EXPECT_EQ(d.nType, e.first) << ::testing::PrintToString(diag.Lines());
            EXPECT_EQ(d.fields, e.second);
        }
    }
};

TEST_F(ReconnectTest, AfterTheLServerClosesTheClientLinksAndSetsUpAgain) {
    SetUpHost();
    ReachState(BLOCAL);  // the LServer's answer
    peer.CloseConnection();
    // Under Wine on a loaded machine a connection's checks can take seconds.
    ASSERT_TRUE(peer.Accept(milliseconds(20000)));
    ASSERT_TRUE(observer.WaitFor(TARN_REASON_RECONNECTED, milliseconds(20000)));  // after its sends
    ExpectSetupAgain();
    EXPECT_EQ(client->State(), BNET);  // asked for again, until the LServer answers
    ReachState(BLOCAL);
    const std::vector<Event> events = observer.Events();
    EXPECT_EQ(std::vector<Event>(events.begin() + 2, events.end()),
              (std::vector<Event>{{BINOP, TARN_REASON_CLOSED, false},
                                  {BINOP, TARN_REASON_RECONNECTING, false},
                                  {BNET, TARN_REASON_RECONNECTED, false},
                                  {BLOCAL, TARN_REASON_LSERVER, false}}));
    // Broadcasts flow again, both ways.
    ASSERT_TRUE(peer.WriteBroadcast("again"));
    ASSERT_TRUE(customer.WaitFor(1));
    CString text("back");
    client->NotifyAll(text, 1);
    EXPECT_EQ(Next().fields, std::vector<std::string>{"back"});
}

// While no attempt succeeds the client pauses, longer each time; requests
// made meanwhile are dropped, and said to be; a destruction ends the
// pause at once.
TEST_F(ReconnectTest, WhileAwayRequestsAreDroppedAndAttemptsPause) {
    SetUpHost();
    plat::faults::Fail(Call::connect, plat::WSAECONNREFUSED, 1, 0);
    plat::faults::Fail(Call::CreateProcessA, plat::ERROR_FILE_NOT_FOUND, 1, 0);
    peer.CloseConnection();
    ASSERT_TRUE(observer.WaitFor(TARN_REASON_RECONNECT_FAILED));
    CString text("lost");
    client->NotifyAll(text, 0);
    client->SetState(BLOCAL);
    // Each drop is reported by whichever thread delivers reports then: the
    // listener thread may still be returning from the failure's report.
    ASSERT_TRUE(WaitUntil([&] { return observer.Count(TARN_REASON_DROPPED) >= 2; }));
    EXPECT_EQ(observer.Count(TARN_REASON_DROPPED), 2);
    EXPECT_EQ(client->State(), BINOP);
    // The next attempt comes after the first pause (1 s) and fails again.
    ASSERT_TRUE(WaitUntil([&] { return observer.Count(TARN_REASON_RECONNECT_FAILED) == 2; }, milliseconds(10000)));
    plat::faults::Reset();
    // The second pause is 2 s; the attempt after it links.
    ASSERT_TRUE(peer.Accept(milliseconds(20000)));
    ASSERT_TRUE(observer.WaitFor(TARN_REASON_RECONNECTED, milliseconds(20000)));
    ExpectSetupAgain();  // the dropped SetState changed nothing
    EXPECT_TRUE(peer.Silent(milliseconds(50)));  // the dropped notification stays dropped
    // Refused before the link ends, so that no attempt can reach the peer.
    plat::faults::Fail(Call::connect, plat::WSAECONNREFUSED, 1, 0);
    plat::faults::Fail(Call::CreateProcessA, plat::ERROR_FILE_NOT_FOUND, 1, 0);
    peer.CloseConnection();
    ASSERT_TRUE(WaitUntil([&] { return observer.Count(TARN_REASON_RECONNECT_FAILED) >= 3; }));
    const auto t0 = Clock::now();
    client.reset();
    EXPECT_LT(std::chrono::duration_cast<milliseconds>(Clock::now() - t0).count(), 1000);
}

}  // namespace

namespace {
// For hosts that cannot be changed: the environment turns it on.
TEST_F(ObserverTest, TarnReconnectInTheEnvironmentTurnsReconnectionOn) {
    client.reset();
#if defined(_WIN32)
    ::_putenv_s("TARN_RECONNECT", "1");
    Open();
    ::_putenv_s("TARN_RECONNECT", "");  // removes it
#else
    ::setenv("TARN_RECONNECT", "1", 1);
    Open();
    ::unsetenv("TARN_RECONNECT");
#endif
    Recorder watch;
    client->SetStateObserver(&watch);
    peer.CloseConnection();
    ASSERT_TRUE(peer.Accept(milliseconds(20000)));
    EXPECT_TRUE(watch.WaitFor(TARN_REASON_RECONNECTED, milliseconds(20000)));
    client.reset();  // before its observer goes
}
}  // namespace
