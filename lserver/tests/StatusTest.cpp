// What the control endpoint shows: the router's account of its sessions,
// the JSON and monitor forms, and which events only a watcher sees.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Router.h"
#include "Status.h"
#include "UnitSupport.h"

using namespace lsrv;
using lsrvunit::CapturedLog;

namespace {

// Counts messages, not bytes or calls, and reports a fixed queue of 7 bytes, so two sessions must
// add up to 14 in the totals.
struct Peer : IPeer {
    void Deliver(const Bytes&, size_t messages) override { got += static_cast<int>(messages); }
    size_t QueuedBytes() const override { return 7; }
    int got = 0;
};

struct Watcher : LogObserver {
    void Event(const char* text, size_t len) override { events.emplace_back(text, len); }
    std::vector<std::string> events;
};

// Writes the code into the caller's message before handing it over, so one message object can be
// sent again, by another session or under another code.
template <class M>
void Send(Router& r, Session* s, M& m, int code) {
    m.nType = code;
    r.Handle(s, m);
}

}  // namespace

TEST(Status, SessionsCountWhatTheySentAndWereSent) {
    CapturedLog c;
    Watcher w;
    // The log is given a plain pointer to w, which is destroyed before c; the observer is
    // therefore taken off again at the end of the test.
    c.log.SetObserver(&w);
    Router router(c.log);
    Peer pa, pb;
    Session* a = router.Open(&pa);
    Session* b = router.Open(&pb);
    a->address = "127.0.0.1:1000";
    tagBCATTACHMSG attach;
    attach.strFirst = "app";
    // The quote must come out escaped in the JSON and as it is in the text form.
    attach.strSecond = "h\"ost";
    Send(router, a, attach, BCMSG_ATTACH);
    tagBCREPOSMSG repos;
    repos.strRepos = "r";
    Send(router, a, repos, BCMSG_SETREPOS);
    Send(router, b, repos, BCMSG_SETREPOS);
    tagBCSTATEMSG state;
    state.strState = "BNET";  // no link: answered BLOCAL
    Send(router, a, state, BCMSG_STATE);
    state.strState = "BLOCAL";
    Send(router, b, state, BCMSG_STATE);
    tagBCNOTIFYMSG note;
    note.strText = "secret";
    // The broadcast goes to b alone: the sender gets no copy, so its count of messages out stays
    // at the one state answer.
    Send(router, a, note, BCMSG_NOTIFYALL);

    std::vector<SessionView> v;
    router.Describe(&v);
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0].peer, "127.0.0.1:1000");
    EXPECT_EQ(v[0].asked, "BNET");
    EXPECT_EQ(v[0].state, "BLOCAL");
    // Attach, repository, state and notification make 4; b sent only a repository and a state, so
    // 2.
    EXPECT_EQ(v[0].messagesIn, 4u);
    EXPECT_EQ(v[0].messagesOut, 1u);  // the state answer
    EXPECT_EQ(v[0].queuedBytes, 7u);
    EXPECT_EQ(v[1].messagesIn, 2u);
    EXPECT_EQ(v[1].messagesOut, 1u);  // the broadcast
    EXPECT_EQ(pb.got, 1);

    // Without verbose the notification is the watcher's only, and without its text.
    EXPECT_FALSE(c.sink.Has("NotifyAll"));
    // Stops the test here if nothing was logged, since back() on an empty vector is undefined.
    ASSERT_FALSE(w.events.empty());
    EXPECT_EQ(w.events.back(), "conn 1 NotifyAll to 1 receiver(s)");
    c.log.SetVerbose(true);
    Send(router, a, note, BCMSG_NOTIFYALL);
    EXPECT_TRUE(c.sink.Has("conn 1 NotifyAll \"secret\" to 1 receiver(s)"));
    // With verbose on, watcher and log get the very same line, text included.
    EXPECT_EQ(w.events.back(), c.sink.lines.back());

    StatusView status;
    status.version = "6.1.0";
    // v was taken before the second notification, so the totals are sums over that snapshot: 4 + 2
    // messages in, 1 + 1 out, 7 + 7 bytes queued. Both sessions name "r", which counts as one
    // repository.
    status.sessions = v;
    const std::string json = StatusJson(status);
    EXPECT_NE(json.find("\"identity\":[\"app\",\"h\\\"ost\"],\"repository\":\"r\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"totals\":{\"sessions\":2,\"repositories\":1,\"queued_bytes\":14,\"queued_messages\":0,"
                        "\"messages_in\":6,\"messages_out\":2,\"brokers\":0,\"brokers_up\":0}}\n"),
              std::string::npos) << json;
    EXPECT_NE(StatusText(status).find("h\"ost"), std::string::npos);
    c.log.SetObserver(nullptr);
}

TEST(Status, MonitorLines) {
    struct Case {
        const char* event;
        bool json;
        const char* line;
    } cases[] = {
        {"conn 12 connected from 127.0.0.1:5", true, "{\"time\":\"T\",\"conn\":12,\"event\":\"connected from 127.0.0.1:5\"}\n"},
        {"broker mqtt://b:1883: connected", true, "{\"time\":\"T\",\"event\":\"broker mqtt://b:1883: connected\"}\n"},
        {"conn 3 repository \"caf\xe9\"", true, "{\"time\":\"T\",\"conn\":3,\"event\":\"repository \\\"caf\\u00e9\\\"\"}\n"},
        {"connection", true, "{\"time\":\"T\",\"event\":\"connection\"}\n"},
        {"conn 12 connected", false, "T conn 12 connected\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MonitorLine("T", c.event, std::string(c.event).size(), c.json), c.line) << c.event;
}

// What a client names (identity, repository, targets) reaches a terminal
// through tarn status: controls, C1 controls and bidirectional overrides
// are escaped in the JSON and shown as '?' in the text.
TEST(Status, TextsThatActOnATerminalAreEscaped) {
    StatusView v;
    SessionView s;
    s.id = 1;
    s.first = "a\x1b[2J";
    // The literal is split because a hex escape takes every hex digit that follows: unsplit, the 2
    // would become part of \x9b. The same holds for "cba" in the next line.
    s.second = "b\x9b" "2J";  // not UTF-8: a C1 control read as Latin-1
    s.repos = "abc\xe2\x80\xae" "cba";
    // U+009B and U+2066 in UTF-8 must be escaped, while the last target, an ordinary accented
    // letter, must pass unchanged in both forms.
    s.targets = {"t\xc2\x9b", "\xe2\x81\xa6x", "\xc3\xa9"};
    v.sessions.push_back(s);
    const std::string json = StatusJson(v), text = StatusText(v);
    for (const char* part : {"\\u001b[2J", "b\\u009b2J", "abc\\u202ecba", "t\\u009b", "\\u2066x", "\xc3\xa9"})
        EXPECT_NE(json.find(part), std::string::npos) << part << "\n" << json;
    // One '?' stands for a whole character, not for each byte: the three bytes of U+202E leave
    // "abc?cba".
    for (const char* part : {"a?[2J b?2J", "abc?cba", "t?,?x,\xc3\xa9"})
        EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
    // The accented letter's bytes, c3 a9, contain none of these sequences, so a hit can only be a
    // control that got through.
    for (const char* raw : {"\x1b", "\x9b", "\xe2\x80\xae", "\xc2\x9b", "\xe2\x81\xa6"}) {
        EXPECT_EQ(json.find(raw), std::string::npos) << "raw in the JSON";
        EXPECT_EQ(text.find(raw), std::string::npos) << "raw in the text";
    }
}

// What a broker link missed, by repository and origin, in both forms.
TEST(Status, MissedNotificationsPerRepositoryAndOrigin) {
    StatusView status;
    lsrv::BrokerView b;
    b.address = "mqtt://bus:1883";
    b.up = true;
    b.missed = 7;
    // The second entry has an empty repository name, which the JSON must still write as "" and not
    // leave out.
    b.missedBy = {{"r", "0123456789ab", 5}, {"", "ba9876543210", 2}};
    status.brokers.push_back(b);
    const std::string json = StatusJson(status);
    EXPECT_NE(json.find("\"missed\":7,\"missed_by\":[{\"repository\":\"r\",\"origin\":\"0123456789ab\",\"missed\":5},"
                        "{\"repository\":\"\",\"origin\":\"ba9876543210\",\"missed\":2}]"),
              std::string::npos)
        << json;
    const std::string text = StatusText(status);
    EXPECT_NE(text.find("MISSED FROM"), std::string::npos) << text;
    // The blanks are part of the check: columns are padded to a common width, in the order origin,
    // repository, broker, count.
    EXPECT_NE(text.find("0123456789ab  r           mqtt://bus:1883  5"), std::string::npos) << text;
    // Only the list is emptied and missed stays 7, so the table must depend on the entries and not
    // on the total.
    status.brokers[0].missedBy.clear();
    EXPECT_EQ(StatusText(status).find("MISSED FROM"), std::string::npos) << "no table when nothing was missed";
}
