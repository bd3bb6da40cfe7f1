// The router alone: records in through Handle, broadcasts and state answers
// out through fake peers, the network side through a fake link.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "BrokerWire.h"
#include "Router.h"
#include "UnitSupport.h"

using namespace lsrv;
using lsrvunit::CapturedLog;

namespace {

// The expected bytes come from the same encoder the router's receivers are compared with, so these
// tests check routing and not the wire format itself. A null result turns into a readable marker,
// which makes a comparison fail with a message instead of dereferencing null.
std::string Wire(tagBCMSG& m) {
    Bytes b = EncodeRecord(m);
    return b ? std::string(b->data(), b->size()) : std::string("<no text form>");
}

// Builds what a receiver should hold after a notification: the code is BCMSG_BROADCAST whichever
// code the sender used, and only the text is carried over. The length is passed explicitly, so the
// text is not cut at a NUL byte.
std::string Broadcast(const std::string& text) {
    tagBCNOTIFYMSG m;
    m.nType = BCMSG_BROADCAST;
    m.strText = CString(text.data(), static_cast<int>(text.size()));
    return Wire(m);
}

std::string StateAnswer(const char* word) {
    tagBCSTATEMSG m;
    m.nType = BCMSG_STATE;
    m.strState = word;
    return Wire(m);
}

// Keeps two parallel records of a delivery: a copy of the bytes to compare by content, and the
// shared pointer itself to compare by identity. The same index in both vectors means the same
// delivery.
struct Peer : IPeer {
    void Deliver(const Bytes& b, size_t) override {
        got.emplace_back(b->data(), b->size());
        buffers.push_back(b);
    }
    // Hands over what came since the last call and empties both vectors, so a test step sees only
    // its own deliveries. Setup code calls it just to throw away state answers.
    std::vector<std::string> Take() {
        std::vector<std::string> g;
        g.swap(got);
        buffers.clear();
        return g;
    }
    std::vector<std::string> got;
    std::vector<Bytes> buffers;
};

using Key = std::pair<std::string, std::string>;  // broker, repository

// A counting fake: wants holds the number of outstanding requests for a broker and repository, and
// up is set directly by the tests. Changing up tells the router nothing; a test has to call
// LinkChanged, or do something that makes the router ask IsUp again.
struct Link : INetworkLink {
    void Want(const std::string& b, const std::string& r) override { ++wants[{b, r}]; }
    void Drop(const std::string& b, const std::string& r) override {
        // The failed assertion returns from this void function, so the end iterator below is not
        // dereferenced.
        auto it = wants.find({b, r});
        ASSERT_TRUE(it != wants.end()) << "dropped what was never wanted: " << b << " " << r;
        // An entry that reaches zero is removed rather than kept as 0, which lets a test compare
        // the whole map with the expected one and write "nothing wanted" as {}.
        if (--it->second == 0) wants.erase(it);
    }
    bool IsUp(const std::string& b, const std::string& r) const override { return up.count({b, r}) > 0; }
    void Publish(const std::string& b, const std::string& r, int code, const std::set<std::string>& targets,
                 const CString& text) override {
        // Copies the text by length, so control and high bytes survive and the record does not
        // depend on the caller's CString after the call.
        published.push_back({b, r, code, targets, std::string(text.GetString(), static_cast<size_t>(text.GetLength()))});
    }
    struct Pub {
        std::string broker, repos;
        int code;
        std::set<std::string> targets;
        std::string text;
    };
    std::map<Key, int> wants;
    std::set<Key> up;
    std::vector<Pub> published;
};

const std::string kServer = "broker.test", kBroker = "mqtt://broker.test:1883";
const std::string kOther = "other.test:1884", kOtherBroker = "mqtt://other.test:1884";

class RouterTest : public ::testing::Test {
protected:
    struct Client {
        Peer peer;
        Session* s = nullptr;
    };

    // The client is placed in the list before the session is opened, because the router is given
    // the address of the peer inside it. Closing a session later does not remove its entry from
    // the list, so TakeAll still reads that peer.
    Client& Open() {
        clients.emplace_back();
        clients.back().s = router.Open(&clients.back().peer);
        return clients.back();
    }
    void Attach(Client& c, const char* a, const char* b) {
        tagBCATTACHMSG m;
        m.nType = BCMSG_ATTACH;
        m.strFirst = a;
        m.strSecond = b;
        router.Handle(c.s, m);
    }
    // Sends a record even for an empty name. Choosing "" is therefore a different input from never
    // calling this, although the tests expect both to end in the same repository.
    void Repos(Client& c, const std::string& r) {
        tagBCREPOSMSG m;
        m.nType = BCMSG_SETREPOS;
        m.strRepos = CString(r.data(), static_cast<int>(r.size()));
        router.Handle(c.s, m);
    }
    void Server(Client& c, const std::string& server) {
        tagBCSERVERMSG m;
        m.nType = BCMSG_SELECTSERVER;
        m.strServer = server.c_str();
        router.Handle(c.s, m);
    }
    // Sends two records, also when a list is empty. The additions go first, so a name in both
    // lists ends up absent: adding t1 and t2 and removing t1 leaves t2.
    void Targets(Client& c, const std::vector<std::string>& add, const std::vector<std::string>& del = {}) {
        tagBCADDTARGETMSG a;
        a.nType = BCMSG_ADDTARGET;
        for (auto& t : add) a.arrTargets.Add(CString(t.data(), static_cast<int>(t.size())));
        router.Handle(c.s, a);
        tagBCDELTARGETMSG d;
        d.nType = BCMSG_DELTARGET;
        for (auto& t : del) d.arrTargets.Add(CString(t.data(), static_cast<int>(t.size())));
        router.Handle(c.s, d);
    }
    // Passes the word on unchecked, so tests can also send words that name no state. Asking for
    // BNET produces an answer in the peer, which must be taken before deliveries are counted.
    void State(Client& c, const char* word) {
        tagBCSTATEMSG m;
        m.nType = BCMSG_STATE;
        m.strState = word;
        router.Handle(c.s, m);
    }
    void Notify(Client& c, int code, const std::string& text) {
        tagBCNOTIFYMSG m;
        m.nType = code;
        m.strText = CString(text.data(), static_cast<int>(text.size()));
        router.Handle(c.s, m);
    }
    // Empties the peers of closed sessions too, as their entries stay in the list. An empty result
    // means that nobody at all was sent anything.
    std::vector<std::string> TakeAll() {
        std::vector<std::string> all;
        for (auto& c : clients)
            for (auto& g : c.peer.Take()) all.push_back(g);
        return all;
    }

    // The order matters: members are constructed as declared, and the router's initializer takes
    // the log and the link from the two members above it.
    CapturedLog cap;
    Link link;
    Router router{cap.log, &link};
    std::list<Client> clients;  // stable addresses: the router holds the peers
};

// Codes, sender states, targets and receiver states in one repository,
// beside another repository and the unnamed one.
TEST_F(RouterTest, EachCodeReachesItsReceiversOnceAndTheNetworkCodesArePublished) {
    // The link must be up for this repository before the sender asks for BNET. Otherwise the
    // request would be answered with BLOCAL and the cases that expect a publication could not be
    // set up.
    link.up.insert({kBroker, "alpha"});
    Client& S = Open();
    Repos(S, "alpha");
    // Against these two targets B matches by t2 and N by t1, while C, with t3, is reached only by
    // the codes for all. D and O match but are off, E is in another repository and F is in the
    // unnamed one.
    Targets(S, {"t1", "t2"});
    Server(S, kServer);
    struct Member {
        const char* name;
        const char* repos;  // null: never chosen
        std::vector<std::string> targets;
        const char* state;  // null: never set (BOFF)
    } members[] = {
        {"B", "alpha", {"t2"}, "BLOCAL"},
        {"C", "alpha", {"t3"}, "BLOCAL"},
        {"D", "alpha", {"t1"}, "BOFF"},
        {"N", "alpha", {"t1"}, "BNET"},
        {"O", "alpha", {"t1"}, nullptr},
        {"E", "beta", {"t1", "t2"}, "BLOCAL"},
        {"F", nullptr, {"t1", "t2"}, "BLOCAL"},
    };
    std::map<std::string, Client*> by;
    for (auto& m : members) {
        Client& c = Open();
        if (m.repos) Repos(c, m.repos);
        Targets(c, m.targets);
        if (m.state) {
            Server(c, kServer);
            State(c, m.state);
        }
        by[m.name] = &c;
    }
    // Removes the answer to N's request for BNET. Left in place, it would count as a delivery in
    // the first case below.
    TakeAll();

    struct Case {
        int code;
        const char* senderState;
        // The letters of the members expected to receive, in sorted order. The sender's state does
        // not change them, even when it is BOFF; it only decides, together with the code, whether
        // the text is also published.
        std::string receivers;
        bool published;
    } cases[] = {
        {BCMSG_NOTIFY, "BLOCAL", "BN", false},       {BCMSG_LOCALNOTIFY, "BLOCAL", "BN", false},
        {BCMSG_NOTIFYALL, "BLOCAL", "BCN", false},   {BCMSG_LOCALNOTIFYALL, "BLOCAL", "BCN", false},
        {BCMSG_NOTIFY, "BNET", "BN", true},          {BCMSG_LOCALNOTIFY, "BNET", "BN", false},
        {BCMSG_NOTIFYALL, "BNET", "BCN", true},      {BCMSG_LOCALNOTIFYALL, "BNET", "BCN", false},
        {BCMSG_NOTIFY, "BOFF", "BN", false},         {BCMSG_NOTIFYALL, "BOFF", "BCN", false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.code) + " from " + c.senderState);
        State(S, c.senderState);
        // Stops here if BNET was not granted, since the publication checks below would then fail
        // for a misleading reason.
        ASSERT_EQ(S.s->state, BcStateFromWord(c.senderState));
        // Drops the answer to the state request, so that the check for an empty sender peer
        // concerns the notification alone.
        S.peer.Take();
        link.published.clear();
        // Long, with control and high bytes and frame-like text: it must arrive as sent.
        std::string text = "to " + std::to_string(c.code) + "\x01\xff<more>";
        // More than 65535 bytes, the most a two-byte frame length can express, so the message has
        // to be cut into several frames.
        text += std::string(70000, 'x');
        Notify(S, c.code, text);

        EXPECT_TRUE(S.peer.got.empty()) << "never back to the sender";
        std::string who;
        Bytes shared;
        for (auto& kv : by) {
            auto& peer = kv.second->peer;
            if (peer.got.empty()) continue;
            who += kv.first;
            // Comparing the whole list, not just its first element, also catches a message
            // delivered twice.
            EXPECT_EQ(peer.got, std::vector<std::string>{Broadcast(text)}) << kv.first;
            if (!shared) shared = peer.buffers[0];
            // Compares pointers, not contents: the first receiver found sets the buffer, and the
            // others must hold the very same one. Encoding separately for a receiver would pass
            // the check above and fail here.
            EXPECT_EQ(peer.buffers[0], shared) << "one encoded buffer for every receiver";
            peer.Take();
        }
        std::sort(who.begin(), who.end());
        EXPECT_EQ(who, c.receivers) << cap.sink.All();
        if (c.published) {
            ASSERT_EQ(link.published.size(), 1u);
            const Link::Pub& p = link.published[0];
            EXPECT_EQ(p.broker, kBroker);
            EXPECT_EQ(p.repos, "alpha");
            EXPECT_EQ(p.code, c.code);
            // The sender's targets are handed to the link for both published codes, including
            // BCMSG_NOTIFYALL, where local delivery ignores them.
            EXPECT_EQ(p.targets, (std::set<std::string>{"t1", "t2"}));
            EXPECT_EQ(p.text, text) << "the text lent to the broadcast is back whole";
        } else {
            EXPECT_TRUE(link.published.empty());
        }
    }
}

// Names are compared literally, with case, trailing blanks and control bytes counting. That
// includes "#" and "+", which are wildcards in MQTT topic filters but ordinary names here, and
// "a/b", which is not inside "a".
TEST_F(RouterTest, RepositoriesAreExactNamesAndTheUnnamedOneIsShared) {
    struct Case {
        const char* sender;  // null: never chosen
        const char* receiver;
        bool receives;
    } cases[] = {
        {nullptr, nullptr, true}, {nullptr, "", true}, {"", "", true},     {"a", "a", true},
        {"a", "A", false},        {"a", "a ", false},  {"a", nullptr, false}, {"a/b", "a", false},
        {"#", "+", false},        {"x\1", "x\1", true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(c.sender ? c.sender : "(none)") + " to " + (c.receiver ? c.receiver : "(none)"));
        Client& s = Open();
        Client& r = Open();
        if (c.sender) Repos(s, c.sender);
        if (c.receiver) Repos(r, c.receiver);
        // A new session is BOFF and would receive nothing, whatever its repository. The sender can
        // stay BOFF, since that does not stop its notifications.
        State(r, "BLOCAL");
        r.peer.Take();
        Notify(s, BCMSG_NOTIFYALL, "hello");
        EXPECT_EQ(r.peer.Take().size(), c.receives ? 1u : 0u);
        router.Close(s.s);
        router.Close(r.s);
    }
    // Ten rows opened twenty sessions; the count shows that closing removed them from the router.
    EXPECT_EQ(router.Count(), 0u);

    // Moving leaves the old repository.
    Client& s = Open();
    Client& r = Open();
    Repos(s, "old");
    Repos(r, "old");
    State(r, "BLOCAL");
    // The receiver set its state before moving and does not set it again, so the last check also
    // shows that BLOCAL survives a change of repository.
    Repos(r, "new");
    Notify(s, BCMSG_NOTIFYALL, "to old");
    EXPECT_TRUE(r.peer.Take().empty());
    Repos(s, "new");
    Notify(s, BCMSG_NOTIFYALL, "to new");
    EXPECT_EQ(r.peer.Take(), std::vector<std::string>{Broadcast("to new")});
}

// One common name is enough, and it has to match exactly. Removing a name that was never added has
// no effect on the others, and two sessions without targets in common still share the codes for
// all.
TEST_F(RouterTest, TargetedCodesNeedOneSharedTarget) {
    struct Case {
        std::vector<std::string> sender, receiverAdd, receiverDel;
        bool receives;
    } cases[] = {
        {{"t1"}, {"t1"}, {}, true},
        {{"t1", "t2"}, {"t2", "t3"}, {}, true},
        {{"t1"}, {"t2"}, {}, false},
        {{}, {"t1"}, {}, false},
        {{"t1"}, {}, {}, false},
        {{"t1"}, {"T1"}, {}, false},
        {{""}, {""}, {}, true},  // the empty name is a target like any other
        {{"t1", "t2"}, {"t1", "t2"}, {"t1"}, true},
        {{"t1"}, {"t1", "t2"}, {"t1"}, false},
        {{"t1"}, {"t1"}, {"t1", "never added"}, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.sender) + " to " + ::testing::PrintToString(c.receiverAdd) +
                     " less " + ::testing::PrintToString(c.receiverDel));
        Client& s = Open();
        Client& r = Open();
        Targets(s, c.sender);
        Targets(r, c.receiverAdd, c.receiverDel);
        State(r, "BLOCAL");
        Notify(s, BCMSG_NOTIFY, "targeted");
        Notify(s, BCMSG_LOCALNOTIFY, "local targeted");
        Notify(s, BCMSG_NOTIFYALL, "to all");  // targets do not matter
        std::vector<std::string> want;
        if (c.receives) want = {Broadcast("targeted"), Broadcast("local targeted")};
        // Expected in every row, which proves that the receiver was listening: if a targeted text
        // is absent, the targets are the reason. The comparison of lists also checks the order of
        // arrival.
        want.push_back(Broadcast("to all"));
        EXPECT_EQ(r.peer.Take(), want);
        router.Close(s.s);
        router.Close(r.s);
    }
}

TEST_F(RouterTest, StateWordsAreTakenOrAnsweredWithTheTruth) {
    // The sessions below never choose a repository, so the unnamed one is marked as up, and at one
    // broker only. That is why the same request for BNET succeeds with kServer and falls back to
    // BLOCAL with kOther.
    link.up.insert({kBroker, ""});
    struct Case {
        const char* word;
        const char* server;  // null: none selected
        int state;           // afterwards
        const char* answer;  // null: none
        const char* logged;  // null: nothing logged
    } cases[] = {
        {"BLOCAL", nullptr, BLOCAL, nullptr, "state BOFF -> BLOCAL"},
        {"BOFF", nullptr, BOFF, nullptr, nullptr},
        {"BNET", nullptr, BLOCAL, "BLOCAL", "state BOFF -> BLOCAL (asked for BNET; no network link)"},
        {"BNET", "http://x", BLOCAL, "BLOCAL", "state BOFF -> BLOCAL (asked for BNET; no network link)"},
        {"BNET", kOther.c_str(), BLOCAL, "BLOCAL", "state BOFF -> BLOCAL (asked for BNET; its network link is not up)"},
        {"BNET", kServer.c_str(), BNET, "BNET", "state BOFF -> BNET"},
        {"bnet", nullptr, BOFF, nullptr, "dropped a message: state word \"bnet\" names no state"},
        {"BNET ", nullptr, BOFF, nullptr, "names no state"},
        {"", nullptr, BOFF, nullptr, "state word \"\" names no state"},
        {"BINOP", nullptr, BOFF, nullptr, "names no state"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::string("\"") + c.word + "\" with server " + (c.server ? c.server : "(none)"));
        Client& x = Open();
        if (c.server) Server(x, c.server);
        // Cleared after the server was selected, so that only lines caused by the state word are
        // counted.
        cap.sink.lines.clear();
        State(x, c.word);
        EXPECT_EQ(x.s->state, c.state);
        // A request for BNET is answered whether or not it is granted, with the state that really
        // applies. BLOCAL and BOFF are taken silently, and a word that names no state leaves the
        // session as it was, also without an answer.
        EXPECT_EQ(x.peer.Take(), c.answer ? std::vector<std::string>{StateAnswer(c.answer)} : std::vector<std::string>{});
        if (c.logged) {
            EXPECT_EQ(cap.sink.Count(c.logged), 1u) << cap.sink.All();
        } else {
            // Reached by BOFF on a session that is already BOFF: no change, so no line.
            EXPECT_TRUE(cap.sink.lines.empty()) << cap.sink.All();
        }
        router.Close(x.s);
    }
}

// A session that asked for BNET is told each change of its link; the
// others hear nothing of it.
TEST_F(RouterTest, ABnetSessionFollowsItsLink) {
    // Opened first, which makes it "conn 1" in the log lines expected below.
    Client& n = Open();
    Client& local = Open();
    Client& other = Open();
    for (Client* c : {&n, &local, &other}) Repos(*c, "r");
    Server(n, kServer);
    Server(local, kServer);
    Server(other, kOther);
    State(n, "BNET");
    State(local, "BLOCAL");
    State(other, "BNET");
    // Nothing is up yet, so the request falls back to BLOCAL. It is remembered all the same: the
    // first step below raises the session to BNET without a new state message.
    EXPECT_EQ(n.peer.Take(), std::vector<std::string>{StateAnswer("BLOCAL")});
    other.peer.Take();

    // The steps build on each other and cannot be reordered: each starts from the state, server
    // and repository the previous one left. An answer is expected only where the state changes, so
    // moving from an unconnected broker to no broker, BLOCAL both times, is silent.
    struct Step {
        const char* what;
        std::function<void()> act;
        int state;
        const char* answer;  // null: none
        // Null here means that the log is not checked, not that it has to be empty.
        const char* logged;
    } steps[] = {
        {"subscription acknowledged", [&] { link.up.insert({kBroker, "r"}); router.LinkChanged(kBroker); }, BNET,
         "BNET", "state BLOCAL -> BNET (network link up)"},
        {"again: no change", [&] { router.LinkChanged(kBroker); }, BNET, nullptr, nullptr},
        {"link down", [&] { link.up.clear(); router.LinkChanged(kBroker); }, BLOCAL, "BLOCAL",
         "state BNET -> BLOCAL (network link down)"},
        {"back", [&] { link.up.insert({kBroker, "r"}); router.LinkChanged(kBroker); }, BNET, "BNET", "(network link up)"},
        {"to a repository not subscribed yet", [&] { Repos(n, "q"); }, BLOCAL, "BLOCAL",
         "state BNET -> BLOCAL (its repository is not subscribed yet)"},
        {"back to the subscribed one", [&] { Repos(n, "r"); }, BNET, "BNET", "(network link up)"},
        {"to a broker not connected", [&] { Server(n, kOther); }, BLOCAL, "BLOCAL",
         "state BNET -> BLOCAL (its broker is not connected)"},
        {"to no broker at all", [&] { Server(n, "not a broker"); }, BLOCAL, nullptr,
         "conn 1 selected a server that is not a broker address: no network link"},
        {"and back", [&] { Server(n, kServer); }, BNET, "BNET", "(network link up)"},
    };
    for (auto& st : steps) {
        SCOPED_TRACE(st.what);
        cap.sink.lines.clear();
        st.act();
        EXPECT_EQ(n.s->state, st.state);
        EXPECT_EQ(n.peer.Take(), st.answer ? std::vector<std::string>{StateAnswer(st.answer)} : std::vector<std::string>{});
        if (st.logged) {
            EXPECT_EQ(cap.sink.Count(st.logged), 1u) << cap.sink.All();
        }
        // One of these two never asked for BNET, and the other asked at a broker whose link does
        // not come up in this test, so no step may send them anything.
        EXPECT_TRUE(local.peer.Take().empty());
        EXPECT_TRUE(other.peer.Take().empty());
        EXPECT_EQ(local.s->state, BLOCAL);
    }
}

// What the link is told a session wants, through every change and the end.
TEST_F(RouterTest, TheLinkIsToldExactlyWhatIsWanted) {
    using Wants = std::map<Key, int>;
    // No link is ever up in this test, so neither session actually reaches BNET. The counts
    // therefore follow what a session asked for, not the state it was granted; otherwise the link
    // would have no reason to connect in the first place.
    Client& a = Open();
    Client& b = Open();
    // Each map is the full expected content after the step, counting sessions per broker and
    // repository. When a moves from the unnamed repository to r, the old entry must vanish as the
    // new one appears; when b joins with the broker spelled in other letter case, the same entry
    // goes to 2.
    struct Step {
        const char* what;
        std::function<void()> act;
        Wants wants;
    } steps[] = {
        {"a server alone wants nothing", [&] { Server(a, kServer); }, {}},
        {"BNET wants the unnamed repository", [&] { State(a, "BNET"); }, {{{kBroker, ""}, 1}}},
        {"a repository", [&] { Repos(a, "r"); }, {{{kBroker, "r"}, 1}}},
        {"a second session shares it", [&] { Repos(b, "r"); Server(b, "MQTT://Broker.test:1883"); State(b, "BNET"); },
         {{{kBroker, "r"}, 2}}},
        {"another broker", [&] { Server(a, kOther); }, {{{kBroker, "r"}, 1}, {{kOtherBroker, "r"}, 1}}},
        {"no broker address", [&] { Server(a, "http://x"); }, {{{kBroker, "r"}, 1}}},
        {"no server", [&] { Server(a, ""); }, {{{kBroker, "r"}, 1}}},
        {"the broker again", [&] { Server(a, kServer); }, {{{kBroker, "r"}, 2}}},
        {"BLOCAL lets go", [&] { State(a, "BLOCAL"); }, {{{kBroker, "r"}, 1}}},
        {"BOFF lets go", [&] { State(b, "BOFF"); }, {}},
        {"a bad word changes nothing", [&] { State(b, "BNET"); State(b, "bnet"); }, {{{kBroker, "r"}, 1}}},
        {"closing lets go", [&] { router.Close(b.s); }, {}},
    };
    for (auto& st : steps) {
        SCOPED_TRACE(st.what);
        st.act();
        EXPECT_EQ(link.wants, st.wants);
    }
}

TEST_F(RouterTest, NotificationsFromTheNetworkReachBnetSessionsOfThatBrokerOnly) {
    // Both brokers are up for r, so X really is in BNET and is left out only because of its
    // broker. L is left out by its state and Q by its repository.
    link.up.insert({kBroker, "r"});
    link.up.insert({kOtherBroker, "r"});
    struct Member {
        const char* name;
        const char* repos;
        const std::string* server;
        const char* state;
        std::vector<std::string> targets;
    } members[] = {
        {"N", "r", &kServer, "BNET", {"t1"}},       {"M", "r", &kServer, "BNET", {"t2"}},
        {"L", "r", &kServer, "BLOCAL", {"t1"}},     {"X", "r", &kOther, "BNET", {"t1"}},
        {"Q", "q", &kServer, "BNET", {"t1"}},
    };
    std::map<std::string, Client*> by;
    for (auto& m : members) {
        Client& c = Open();
        Repos(c, m.repos);
        Server(c, *m.server);
        Targets(c, m.targets);
        State(c, m.state);
        // The check below counts a peer as reached if it holds anything, so the answers to BNET
        // must be gone first.
        c.peer.Take();
        by[m.name] = &c;
    }
    struct Case {
        int code;
        // The targets of the distant sender. One match suffices, as with t2 beside the unknown t9;
        // with a targeted code and an empty set nobody is reached, whereas BCMSG_NOTIFYALL does
        // not look at them.
        std::set<std::string> targets;
        std::string receivers;
    } cases[] = {
        {BCMSG_NOTIFYALL, {}, "MN"},
        {BCMSG_NOTIFY, {"t1"}, "N"},
        {BCMSG_NOTIFY, {"t2", "t9"}, "M"},
        {BCMSG_NOTIFY, {}, ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.code);
        router.DeliverFromNetwork(kBroker, "r", c.code, c.targets, CString("from afar"));
        std::string who;
        for (auto& kv : by)
            if (!kv.second->peer.Take().empty()) who += kv.first;
        EXPECT_EQ(who, c.receivers) << cap.sink.All();
    }
    router.DeliverFromNetwork(kBroker, "nobody here", BCMSG_NOTIFYALL, {}, CString("x"));
    EXPECT_TRUE(TakeAll().empty());
    EXPECT_TRUE(link.published.empty()) << "nothing from the network goes back to it";
}

TEST_F(RouterTest, RecordsItDoesNotExpectAreLoggedAndDropped) {
    Client& s = Open();
    Client& r = Open();
    // Sender and receiver share a target and the receiver listens, so a notification accepted by
    // mistake would show up as a delivery.
    Targets(s, {"t"});
    Targets(r, {"t"});
    State(r, "BLOCAL");
    cap.sink.lines.clear();
    struct Case {
        const char* what;
        int code;
        // Creates a record of some concrete type, whose code is then overwritten in the loop. The
        // first two rows pair a notification record with a code not accepted from clients; the
        // rest pair an accepted code with the wrong type.
        std::function<tagBCMSG*()> make;
        const char* logged;
    } cases[] = {
        {"a broadcast from a client", BCMSG_BROADCAST, [] { return new tagBCNOTIFYMSG; },
         "conn 1 dropped a message: unexpected code 100"},
        {"an unknown code", 999, [] { return new tagBCNOTIFYMSG; }, "unexpected code 999"},
        {"a notification in a repository record", BCMSG_NOTIFY, [] { return new tagBCREPOSMSG; },
         "conn 1 dropped a message: code 104 in a record of the wrong shape"},
        {"a repository in a notification record", BCMSG_SETREPOS, [] { return new tagBCNOTIFYMSG; },
         "code 202 in a record of the wrong shape"},
        {"a state in a server record", BCMSG_STATE, [] { return new tagBCSERVERMSG; },
         "code 200 in a record of the wrong shape"},
        {"an added target in a removal record", BCMSG_ADDTARGET, [] { return new tagBCDELTARGETMSG; },
         "code 101 in a record of the wrong shape"},
        {"an attach in a state record", BCMSG_ATTACH, [] { return new tagBCSTATEMSG; },
         "code 103 in a record of the wrong shape"},
        {"a server in the base record", BCMSG_SELECTSERVER, [] { return new tagBCMSG; },
         "code 201 in a record of the wrong shape"},
    };
    // Repeats of a kind within 10 s are only counted: further apart, each is a line.
    auto now = lsrv::Log::Clock::now();
    // The lambda refers to the local variable, so advancing it in the loop moves the log's clock
    // without any real waiting.
    cap.log.SetClock([&] { return now; });
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<tagBCMSG> m(c.make());
        m->nType = c.code;
        now += std::chrono::seconds(11);
        cap.sink.lines.clear();
        router.Handle(s.s, *m);
        EXPECT_EQ(cap.sink.lines.size(), 1u) << cap.sink.All();
        EXPECT_TRUE(cap.sink.Has(c.logged)) << cap.sink.All();
        EXPECT_TRUE(TakeAll().empty());
    }
    // The session is as it was.
    EXPECT_EQ(s.s->repos, "");
    EXPECT_EQ(s.s->targets, std::set<std::string>{"t"});
    EXPECT_EQ(s.s->state, BOFF);
    EXPECT_TRUE(link.wants.empty());
}

// Texts, identities, repositories, servers and targets only with --verbose.
TEST(RouterLog, NamesAndTextsOnlyWhenVerbose) {
    for (bool verbose : {false, true}) {
        SCOPED_TRACE(verbose ? "verbose" : "quiet");
        CapturedLog cap;
        cap.log.SetVerbose(verbose);
        // Built without a link, so this router works for local clients alone.
        Router router(cap.log);
        Peer p;
        Session* s = router.Open(&p);
        tagBCATTACHMSG a;
        a.nType = BCMSG_ATTACH;
        a.strFirst = "secret-first";
        a.strSecond = "secret-second";
        router.Handle(s, a);
        tagBCREPOSMSG r;
        r.nType = BCMSG_SETREPOS;
        r.strRepos = "secret-repos";
        router.Handle(s, r);
        tagBCSERVERMSG sv;
        sv.nType = BCMSG_SELECTSERVER;
        sv.strServer = "secret-server";
        router.Handle(s, sv);
        tagBCADDTARGETMSG t;
        t.nType = BCMSG_ADDTARGET;
        t.arrTargets.Add("secret-target");
        router.Handle(s, t);
        tagBCNOTIFYMSG n;
        n.nType = BCMSG_NOTIFYALL;
        n.strText = "secret-text";
        router.Handle(s, n);
        // Six secret values go in but four lines come out: both attach names share one line, and
        // the target is logged only as a count. Without verbose none of them may appear.
        EXPECT_EQ(cap.sink.Count("secret-"), verbose ? 4u : 0u) << cap.sink.All();
        if (verbose) {
            EXPECT_TRUE(cap.sink.Has("conn 1 attached as \"secret-first\" \"secret-second\""));
            EXPECT_TRUE(cap.sink.Has("conn 1 repository \"secret-repos\""));
            EXPECT_TRUE(cap.sink.Has("conn 1 server \"secret-server\""));
            EXPECT_TRUE(cap.sink.Has("conn 1 NotifyAll \"secret-text\""));
            EXPECT_TRUE(cap.sink.Has("conn 1 added 1 target(s), now 1"));
        }
        router.Close(s);
    }
}

}  // namespace
