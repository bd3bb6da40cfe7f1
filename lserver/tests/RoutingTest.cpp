// Who receives what, end to end through a real LServer: one pass over the
// codes and the state answer. Every case of codes, states, targets and
// repositories is in the router's unit tests (RouterTest.cpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "Support.h"

using namespace lsrvtest;

namespace {

struct Member {
    const char* name;
    const char* repos;
    std::vector<const char*> targets;
    const char* state;
};

// alpha: S sends; B shares a target with S, C shares none, D is BOFF with
// a shared target. beta: E has S's targets but another repository.
const Member kMembers[] = {
    {"S", "alpha", {"t1", "t2"}, "BLOCAL"},
    {"B", "alpha", {"t2"}, "BLOCAL"},
    {"C", "alpha", {"t3"}, "BLOCAL"},
    {"D", "alpha", {"t1"}, "BOFF"},
    {"E", "beta", {"t1", "t2"}, "BLOCAL"},
};

class Routing : public ::testing::Test {
protected:
    void SetUp() override {
        for (auto& m : kMembers) {
            auto c = std::make_unique<RawClient>(server.Port());
            c->Attach(m.name, "test");
            c->Repos(m.repos);
            for (auto* t : m.targets) c->AddTarget(t);
            if (std::string(m.state) != "BOFF") c->State(m.state);
            c->Sync(m.state);  // configured before anyone sends
            clients.push_back(std::move(c));
        }
    }

    // What each client received since the last call; the sender first, so
    // that the LServer has acted on everything it sent.
    std::map<std::string, std::vector<std::string>> Received(size_t sender = 0) {
        std::map<std::string, std::vector<std::string>> got;
        got[kMembers[sender].name] = clients[sender]->Sync(kMembers[sender].state);
        for (size_t i = 0; i < clients.size(); ++i)
            if (i != sender) got[kMembers[i].name] = clients[i]->Sync(kMembers[i].state);
        return got;
    }

    static std::vector<std::string> Who(const std::map<std::string, std::vector<std::string>>& got,
                                        const std::string& text) {
        std::vector<std::string> who;
        for (auto& kv : got)
            for (auto& t : kv.second)
                if (t == text) who.push_back(kv.first);
        return who;
    }

    LServer server;
    std::vector<std::unique_ptr<RawClient>> clients;
};

TEST_F(Routing, EachCodeReachesTheRightClientsOnce) {
    struct Case {
        int code;
        std::vector<std::string> receivers;
    } cases[] = {
        {BCMSG_NOTIFY, {"B"}},
        {BCMSG_LOCALNOTIFY, {"B"}},
        {BCMSG_NOTIFYALL, {"B", "C"}},
        {BCMSG_LOCALNOTIFYALL, {"B", "C"}},
    };
    for (auto& c : cases) {
        std::string text = "note " + std::to_string(c.code);
        clients[0]->Notify(c.code, text);
        auto got = Received();
        EXPECT_EQ(Who(got, text), c.receivers) << "code " << c.code;
        for (auto& kv : got) EXPECT_LE(kv.second.size(), 1u) << kv.first << " code " << c.code;
    }
}

TEST_F(Routing, BnetIsAnsweredWithBlocalAndThenCounts) {
    RawClient x(server.Port());
    x.Repos("alpha");
    x.State("BNET");  // the answer is also the barrier
    auto answer = x.Next();
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->nType, BCMSG_STATE);
    EXPECT_STREQ(static_cast<tagBCSTATEMSG*>(answer.get())->strState.GetString(), "BLOCAL");
    EXPECT_TRUE(server.WaitLog("BOFF -> BLOCAL (asked for BNET"));

    clients[0]->Notify(BCMSG_NOTIFYALL, "to x");
    Received();
    EXPECT_EQ(x.Sync("BNET"), std::vector<std::string>{"to x"});
}

}  // namespace

// Texts pass unchanged whatever their size or bytes, and every sender's
// notifications arrive in the order sent.
TEST(Delivery, LongTextsAndPerSenderOrder) {
    LServer server;
    RawClient rx(server.Port()), s1(server.Port()), s2(server.Port());
    for (RawClient* c : {&rx, &s1, &s2}) {
        c->Repos("r");
        c->Sync();
    }
    std::string big(100000, 'x');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    big.replace(29995, 6, "<more>");  // where a frame would end: plain text here
    s1.Notify(BCMSG_LOCALNOTIFYALL, big);
    s1.Notify(BCMSG_LOCALNOTIFYALL, "");
    s1.Sync();
    auto got = rx.Sync();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], big);
    EXPECT_EQ(got[1], "");

    const int kEach = 300;
    auto send = [](RawClient* c, const char* who) {
        for (int i = 0; i < kEach; ++i) c->Notify(BCMSG_LOCALNOTIFYALL, std::string(who) + std::to_string(i));
    };
    std::thread t1(send, &s1, "a"), t2(send, &s2, "b");
    t1.join();
    t2.join();
    s1.Sync();
    s2.Sync();
    got = rx.Sync();
    ASSERT_EQ(got.size(), 2u * kEach);
    int nextA = 0, nextB = 0;
    for (auto& t : got) {
        int& next = t[0] == 'a' ? nextA : nextB;
        EXPECT_EQ(t.substr(1), std::to_string(next)) << t;
        ++next;
    }
    EXPECT_EQ(nextA, kEach);
    EXPECT_EQ(nextB, kEach);
}

// A client that sends and closes at once loses nothing: the LServer acts on
// all it received before the end of the stream. (A close that resets the
// link, because the client left data unread, may lose data in the kernel
// before the LServer can read it; the client library reads all it gets.)
TEST(Delivery, NotificationsJustBeforeCloseArrive) {
    LServer server;
    RawClient rx(server.Port());
    rx.Repos("r");
    rx.Sync();
    std::vector<std::string> got;
    for (int round = 0; round < 5; ++round) {
        RawClient tx(server.Port());
        tx.Repos("r");
        tx.Sync();  // served: a sender that closes before the LServer has looked at it is refused
        for (int i = 0; i < 50; ++i) tx.Notify(BCMSG_NOTIFYALL, std::to_string(round * 100 + i));
        tx.Close();
        // Each round's arrive before the next sender joins: a sender that
        // got broadcasts it never read resets its link as it closes, and a
        // reset drops what the LServer had not read of it yet.
        while (got.size() < 50u * (round + 1)) {
            auto m = rx.Next(Ms(10000));
            ASSERT_TRUE(m) << "only " << got.size() << " arrived";
            if (m->nType == BCMSG_BROADCAST) got.emplace_back(static_cast<tagBCNOTIFYMSG*>(m.get())->strText.GetString());
        }
    }
    std::vector<int> next(5, 0);  // per sender: in order, none missing
    for (auto& t : got) {
        int v = std::stoi(t);
        EXPECT_EQ(v % 100, next[v / 100]++) << t;
    }
    EXPECT_EQ(next, std::vector<int>(5, 50));
}

namespace {

// Processor time the process has used so far, in clock ticks.
long CpuTicks(pid_t pid) {
    std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (!f) return -1;
    char buf[1024];
    const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    // After the command's closing parenthesis: state, then fields 4..; utime is 14, stime 15.
    const char* p = std::strrchr(buf, ')');
    long utime = 0, stime = 0;
    if (!p || std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %ld %ld", &utime, &stime) != 2)
        return -1;
    return utime + stime;
}

}  // namespace

// The LServer looks for more work only briefly after it has handled
// something: between messages it sleeps, and an idle one costs nothing.
TEST(Delivery, AnIdleLServerSleeps) {
    LServer server;
    RawClient rx(server.Port()), tx(server.Port());
    for (RawClient* c : {&rx, &tx}) {
        c->Repos("r");
        c->Sync();
    }
    for (int i = 0; i < 100; ++i) tx.Notify(BCMSG_NOTIFYALL, "m" + std::to_string(i));
    tx.Sync();  // all handled: the answer comes after them
    EXPECT_EQ(rx.Sync().size(), 100u);
    const long before = CpuTicks(server.Pid());
    ASSERT_GE(before, 0);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long used = CpuTicks(server.Pid()) - before;
    // A loop that kept polling would use the whole second (100 ticks).
    EXPECT_LT(used, 20) << "ticks of processor time in an idle second";
}

// Long backlogs are written by writer threads, short ones by the reading
// thread; with one thread it writes everything. Either way every receiver
// gets every text whole and in order.
TEST(Delivery, LongTextsWithOneThreadOrSeveral) {
    for (const char* threads : {"1", "4"}) {
        SCOPED_TRACE(threads);
        LServer server(std::vector<std::string>{"--threads", threads});
        RawClient tx(server.Port()), r1(server.Port()), r2(server.Port());
        for (RawClient* c : {&tx, &r1, &r2}) {
            c->Repos("r");
            c->Sync();
        }
        std::vector<std::string> texts;
        for (size_t size : {size_t{1} << 20, size_t{100}, size_t{300000}}) {
            std::string t(size, ' ');
            for (size_t i = 0; i < size; ++i) t[i] = static_cast<char>('a' + (i * 7 + size) % 26);
            texts.push_back(t);
            tx.Notify(BCMSG_NOTIFYALL, t);
        }
        tx.Sync();
        EXPECT_EQ(r1.Sync(), texts);
        EXPECT_EQ(r2.Sync(), texts);
    }
}
