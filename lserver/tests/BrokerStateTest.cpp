// One broker connection's bookkeeping without a broker: users and
// subscriptions, the life of a connection, received notifications and the
// bound on unacknowledged publications.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "BrokerState.h"
#include "tarnmsg61/BcMsg.h"

using lsrv::BrokerState;
using lsrv::NetNotification;
using lsrv::UnackedLedger;

namespace {

// Three distinct origins, each a full kOriginSize characters long. The tests pass kOurs to
// BrokerState as the connection's own identity, so a payload carrying it comes back as kOwn, while
// the other two act as separate senders.
const std::string kOurs(lsrv::kOriginSize, 'o'), kTheirs(lsrv::kOriginSize, 't'), kThird(lsrv::kOriginSize, '3');

// Encodes with an empty topic and no key, so the result is unsigned. A state without a key takes
// it on whichever wanted topic a test chooses; one with a key answers kUnsigned.
std::string Payload(const std::string& origin, uint64_t seq, int code = BCMSG_NOTIFYALL, const std::string& text = "x") {
    NetNotification n;
    n.origin = origin;
    n.seq = seq;
    n.code = code;
    n.text = text;
    n.sentMs = lsrv::NowMs();
    return lsrv::EncodePayload(n, std::string());
}

}  // namespace

// Two counts are kept apart: users per repository, which decide when a subscription starts and
// ends, and users in total, which decide when the connection is unused. Two Wants for r and one
// for q make 3 users of 2 repositories.
TEST(BrokerState, UsersAndRepositoriesAreCounted) {
    BrokerState b(kOurs);
    EXPECT_TRUE(b.Want("r"));
    EXPECT_FALSE(b.Want("r")) << "subscribed once for both";
    EXPECT_TRUE(b.Want("q"));
    EXPECT_EQ(b.Users(), 3u);

    auto d = b.Drop("r");
    EXPECT_FALSE(d.repos);
    EXPECT_FALSE(d.unused);
    d = b.Drop("r");
    EXPECT_TRUE(d.repos) << "its last user left";
    EXPECT_FALSE(d.unused);
    // This Drop takes the total from 1 to 0 although q still has its user, so unused can be true
    // while repos is false.
    d = b.Drop("never wanted");  // still one user less: Want and Drop come in pairs
    EXPECT_FALSE(d.repos);
    EXPECT_TRUE(d.unused);
    EXPECT_EQ(b.Users(), 0u);
    // The total is already 0, and only the Drop that brings it there reports unused.
    d = b.Drop("q");
    EXPECT_FALSE(d.unused) << "counted once";
}

// A repository is up only while the connection is and its subscription has
// been granted; a connection that comes back subscribes everything again.
TEST(BrokerState, UpOnlyOnceTheSubscriptionIsGranted) {
    BrokerState b(kOurs);
    b.Want("r");
    b.Want("q");
    EXPECT_FALSE(b.IsUp("r"));
    // The argument numbers the connection attempt, and End must later name the same number. The
    // result lists what to subscribe, here in name order although r was wanted first.
    EXPECT_EQ(b.Connected(1), (std::vector<std::string>{"q", "r"}));
    EXPECT_TRUE(b.Up());
    EXPECT_FALSE(b.IsUp("r")) << "connected, not yet subscribed";
    EXPECT_TRUE(b.MaySubscribe("r"));
    // Ties message id 10 to r. The broker's answer carries only the id, so this must be recorded
    // before Subscribed can match it to a repository.
    b.Subscribing(10, "r");
    b.Subscribing(11, "q");
    EXPECT_FALSE(b.MaySubscribe("r")) << "asked for already";
    EXPECT_EQ(b.Subscribed(99, 1), BrokerState::Subscription::kIgnored) << "not ours";
    // The second argument is the SUBACK return code: 0 and 1 are granted QoS levels, 128 is MQTT's
    // refusal.
    EXPECT_EQ(b.Subscribed(10, 1), BrokerState::Subscription::kGranted);
    EXPECT_EQ(b.Subscribed(10, 1), BrokerState::Subscription::kIgnored) << "answered once";
    std::string refused;
    EXPECT_EQ(b.Subscribed(11, 128, &refused), BrokerState::Subscription::kRefused);
    EXPECT_EQ(refused, "q");
    EXPECT_TRUE(b.MaySubscribe("q")) << "refused: may be asked for again";
    EXPECT_FALSE(b.MaySubscribe("r")) << "granted";
    EXPECT_FALSE(b.MaySubscribe("other")) << "not wanted";
    EXPECT_TRUE(b.IsUp("r"));
    EXPECT_FALSE(b.IsUp("q"));
    EXPECT_FALSE(b.IsUp("other"));

    // A late grant for a repository nobody wants any more changes nothing.
    EXPECT_TRUE(b.Want("late"));
    b.Subscribing(12, "late");
    b.Drop("late");
    EXPECT_EQ(b.Subscribed(12, 1), BrokerState::Subscription::kIgnored);
    EXPECT_FALSE(b.IsUp("late"));

    // Lost: nothing is up, the pending subscription is forgotten; back:
    // everything is subscribed again.
    b.Subscribing(13, "q");
    // Attempt 1 is the one that is up, so its end counts as a loss and not as a failed attempt.
    EXPECT_EQ(b.End(1), BrokerState::Ended::kLost);
    EXPECT_FALSE(b.IsUp("r"));
    EXPECT_EQ(b.Subscribed(13, 1), BrokerState::Subscription::kIgnored);
    EXPECT_EQ(b.Connected(2), (std::vector<std::string>{"q", "r"}));
    EXPECT_FALSE(b.IsUp("r")) << "granted again first";
    b.Subscribing(20, "r");
    EXPECT_EQ(b.Subscribed(20, 0), BrokerState::Subscription::kGranted);
    EXPECT_TRUE(b.IsUp("r"));

    // Lost again, and the broker kept the session: what it had granted is
    // up at once (what it kept for us arrives before any SUBACK), the rest
    // is asked for; a session the broker did not keep starts afresh.
    EXPECT_EQ(b.End(2), BrokerState::Ended::kLost);
    // The second argument says that the broker kept the session. Only r was granted on connection
    // 2, so q alone is left to ask for.
    EXPECT_EQ(b.Connected(3, true), std::vector<std::string>{"q"});
    EXPECT_TRUE(b.IsUp("r"));
    NetNotification n;
    std::string repos;
    // No Subscribing or Subscribed call was made on connection 3, so delivery here rests on the
    // grant carried over from connection 2.
    EXPECT_EQ(b.Receive(lsrv::RepositoryTopic("r"), Payload(kTheirs, 1), &n, &repos), BrokerState::Inbound::kDeliver);
    EXPECT_EQ(b.End(3), BrokerState::Ended::kLost);
    EXPECT_EQ(b.Connected(4, false), (std::vector<std::string>{"q", "r"}));
    EXPECT_FALSE(b.IsUp("r"));
    EXPECT_EQ(b.End(4), BrokerState::Ended::kLost);
    // Connection 4 ended before anything was granted on it, and the grant from connection 2 was
    // discarded when 4 started afresh. A kept session therefore restores nothing.
    EXPECT_EQ(b.Connected(5, true), (std::vector<std::string>{"q", "r"})) << "nothing held in that session";
}

// Only the first failure of a streak is reported; a successful connection
// ends the streak. Only the end of the attempt that is up is a loss.
TEST(BrokerState, FailuresAreReportedOncePerStreak) {
    using E = BrokerState::Ended;
    BrokerState b(kOurs);
    b.Want("r");
    // Attempt 1 never reached Connected, so its end is a failure. It opens the streak that End(2)
    // and Refused then find already reported.
    EXPECT_EQ(b.End(1), E::kFirstFailure);
    EXPECT_EQ(b.End(2), E::kFailureAgain);
    EXPECT_FALSE(b.Refused()) << "a refusal in the same streak";
    b.Connected(3);
    EXPECT_EQ(b.End(3), E::kLost);
    EXPECT_FALSE(b.Up());
    EXPECT_EQ(b.End(4), E::kFirstFailure) << "a new streak after the loss";
    EXPECT_EQ(b.End(5), E::kFailureAgain);
    b.Connected(6);
    EXPECT_EQ(b.End(6), E::kLost);
    // Refused shares the streak with End: after the loss it is the first to report, which leaves
    // kFailureAgain for End(7).
    EXPECT_TRUE(b.Refused());
    EXPECT_EQ(b.End(7), E::kFailureAgain) << "the refused attempt ends too";
    b.Connected(8);
    // Attempt numbers guard against late events: 8 is up when the end of 7 arrives, so Up must
    // stay true.
    EXPECT_NE(b.End(7), E::kLost);
    EXPECT_TRUE(b.Up()) << "an older attempt's end leaves the connection up";
}

TEST(BrokerState, ReceivedNotificationsOnceEachFromOthersOnWantedTopics) {
    using I = BrokerState::Inbound;
    BrokerState b(kOurs);
    b.Want("r");
    // In MQTT "#" is a wildcard in subscriptions. Wanting a repository with that name checks that
    // its topic leads back to exactly the name "a/#".
    b.Want("a/#");
    const std::string r = lsrv::RepositoryTopic("r"), w = lsrv::RepositoryTopic("a/#");
    NetNotification early;
    std::string none;
    EXPECT_EQ(b.Receive(r, Payload(kTheirs, 3), &early, &none), BrokerState::Inbound::kUnwanted)
        << "not connected: nobody is BNET for it";
    b.Connected(1);
    b.Subscribing(1, "r");
    b.Subscribing(2, "a/#");
    // Number 4 must leave no trace here. The table below relies on it: 5 arrives as the first
    // number with none missed, and 4 is still delivered afterwards.
    EXPECT_EQ(b.Receive(r, Payload(kTheirs, 4), &early, &none), BrokerState::Inbound::kUnwanted)
        << "before the acknowledgement: to be counted missed, not seen";
    b.Subscribed(1, 1);
    b.Subscribed(2, 1);
    struct Case {
        const char* what;
        std::string topic, payload;
        I result;
        const char* repos;
        // How many numbers were skipped since the highest one seen: 9 after 5 leaves out 6, 7 and
        // 8, so 3.
        uint64_t missed = 0;
    } cases[] = {
        {"first", r, Payload(kTheirs, 5), I::kDeliver, "r"},
        {"redelivered", r, Payload(kTheirs, 5), I::kRepeat, nullptr},
        {"older, never seen", r, Payload(kTheirs, 4), I::kDeliver, "r"},
        {"older, seen", r, Payload(kTheirs, 4), I::kRepeat, nullptr},
        {"next, after a gap", r, Payload(kTheirs, 9), I::kDeliver, "r", 3},
        {"numbers are per topic", w, Payload(kTheirs, 1), I::kDeliver, "a/#"},
        {"and per origin", r, Payload(kThird, 1), I::kDeliver, "r"},
        {"our own, back", r, Payload(kOurs, 100), I::kOwn, nullptr},
        {"a topic nobody wants", lsrv::RepositoryTopic("q"), Payload(kTheirs, 50), I::kUnwanted, nullptr},
        {"a targeted one", r, Payload(kTheirs, 10, BCMSG_NOTIFY), I::kDeliver, "r"},
        {"another code", r, Payload(kTheirs, 11, BCMSG_LOCALNOTIFY), I::kMalformed, nullptr},
        {"not a payload", r, "TRN", I::kMalformed, nullptr},
        {"empty", r, "", I::kMalformed, nullptr},
    };
    // The cases share one BrokerState and build on each other, so their order matters: a repeat is
    // a repeat only because an earlier row delivered that number.
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        NetNotification n;
        // Starting values that no case expects, so a delivery that fails to set repos or missed
        // shows up as a mismatch.
        std::string repos = "unset";
        uint64_t missed = 99;
        EXPECT_EQ(b.Receive(c.topic, c.payload, &n, &repos, &missed), c.result);
        if (c.repos) {
            EXPECT_EQ(repos, c.repos);
            EXPECT_EQ(n.text, "x");
            EXPECT_EQ(missed, c.missed);
        }
    }
    NetNotification n;
    std::string repos;
    b.Drop("r");
    // Number 100 is new for this origin, so only the missing user can explain the refusal.
    EXPECT_EQ(b.Receive(r, Payload(kTheirs, 100), &n, &repos), I::kUnwanted);

    // The memory is bounded (2 numbers here): once full, other origins are
    // forgotten, never the one just seen.
    BrokerState small(kOurs, 2);
    small.Want("r");
    small.Connected(1);
    small.Subscribing(1, "r");
    small.Subscribed(1, 1);
    const std::string kFourth(lsrv::kOriginSize, '4');
    EXPECT_EQ(small.Receive(r, Payload(kTheirs, 5), &n, &repos), I::kDeliver);
    EXPECT_EQ(small.Receive(r, Payload(kThird, 5), &n, &repos), I::kDeliver);
    // A third origin exceeds the bound of 2, so at least one of the first two must go. The repeat
    // that follows shows that the newest was kept.
    EXPECT_EQ(small.Receive(r, Payload(kFourth, 5), &n, &repos), I::kDeliver);
    EXPECT_EQ(small.Receive(r, Payload(kFourth, 5), &n, &repos), I::kRepeat);
    // Which origin is forgotten is left open, and so is the order in which the two calls run.
    // Whichever was forgotten is delivered again in either order, so the sum is at least 1.
    const int again = (small.Receive(r, Payload(kTheirs, 5), &n, &repos) == I::kDeliver) +
                      (small.Receive(r, Payload(kThird, 5), &n, &repos) == I::kDeliver);
    EXPECT_GE(again, 1) << "one of them forgotten, so taken";
}

// Each case plays a sequence of numbers from one origin. An extreme number may be delivered or
// reported as kJumped, but the origin's ordinary numbers after it must still get through, and true
// repeats must still be caught.
TEST(BrokerState, NoPublicationCanSilenceAnOrigin) {
    using I = BrokerState::Inbound;
    const std::string r = lsrv::RepositoryTopic("r");
    // One more than the window, so that in the last case the drop from kFar + 10 to 9 is wider
    // than the window.
    const uint64_t kFar = BrokerState::kSeqWindow + 1;
    struct Step {
        uint64_t seq;
        I result;
        uint64_t missed = 0;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
    } cases[] = {
        // A forged number ahead is delivered (without a key it cannot be told
        // apart) and the origin's genuine next numbers still are.
        {"just inside the window",
         {{5, I::kDeliver}, {5 + BrokerState::kSeqWindow - 1, I::kDeliver, BrokerState::kSeqWindow - 2},
          {6, I::kDeliver}, {7, I::kDeliver}, {6, I::kRepeat}}},
        {"far ahead", {{5, I::kDeliver}, {~uint64_t(0), I::kJumped}, {6, I::kDeliver}, {6, I::kRepeat}, {8, I::kDeliver, 1}}},
        {"a forged first number", {{~uint64_t(0), I::kDeliver}, {1, I::kDeliver}, {2, I::kDeliver}, {1, I::kRepeat}}},
        {"far below", {{kFar + 10, I::kDeliver}, {9, I::kDeliver}, {10, I::kDeliver}, {9, I::kRepeat}}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new state for each case, so no number remembered from one sequence affects the next.
        BrokerState b(kOurs);
        b.Want("r");
        b.Connected(1);
        b.Subscribing(1, "r");
        b.Subscribed(1, 1);
        for (const Step& s : c.steps) {
            NetNotification n;
            std::string repos;
            uint64_t missed = 99;
            EXPECT_EQ(b.Receive(r, Payload(kTheirs, s.seq), &n, &repos, &missed), s.result) << s.seq;
            // The missed count is checked for kJumped too: it must be 0, so a huge jump is not
            // reported as a huge loss.
            if (s.result != I::kRepeat) {
                EXPECT_EQ(missed, s.missed) << s.seq;
            }
        }
    }
}

TEST(BrokerState, WithAKeyOnlySignedFreshPayloadsOfThisTopicAreTaken) {
    using I = BrokerState::Inbound;
    const std::string r = lsrv::RepositoryTopic("r"), q = lsrv::RepositoryTopic("q");
    // The test's own clock in milliseconds. The states read it by reference, so adding to it moves
    // their time forward without waiting.
    uint64_t now = 1700000000000ull;
    auto signedWith = [&](const std::string& key, uint64_t seq, const std::string& topic, uint64_t sent) {
        NetNotification n;
        n.origin = kTheirs;
        n.seq = seq;
        n.code = BCMSG_NOTIFYALL;
        n.text = "x";
        n.sentMs = sent;
        return lsrv::EncodePayload(n, topic, key);
    };
    // Brings a state up with both topics granted, under key "k" and the test clock. The value of
    // now at this call serves as the state's start time in the checks below.
    auto up = [&](BrokerState& b) {
        b.SetKey("k");
        b.SetClock([&] { return now; });
        b.Want("r");
        b.Want("q");
        b.Connected(1);
        b.Subscribing(1, "r");
        b.Subscribing(2, "q");
        b.Subscribed(1, 1);
        b.Subscribed(2, 1);
    };
    BrokerState b(kOurs);
    up(b);
    // Ten minutes pass after the start, so a payload 301 seconds old was still sent 299 seconds
    // after it. The kStale below then comes from the age bound and not from the start rule.
    now += 10 * 60 * 1000;
    NetNotification n;
    std::string repos;
    EXPECT_EQ(b.Receive(r, Payload(kTheirs, 1), &n, &repos), I::kUnsigned);
    EXPECT_EQ(b.Receive(r, signedWith("other", 2, r, now), &n, &repos), I::kForged);
    const std::string good = signedWith("k", 3, r, now);
    EXPECT_EQ(b.Receive(r, good, &n, &repos), I::kDeliver);
    EXPECT_EQ(n.text, "x");
    // The topic is covered by the signature. The same bytes that were good on r fail on q, before
    // their number is looked at.
    EXPECT_EQ(b.Receive(q, good, &n, &repos), I::kForged) << "replayed on another topic";
    EXPECT_EQ(b.Receive(r, signedWith("k", 4, r, now - 299 * 1000), &n, &repos), I::kDeliver);
    EXPECT_EQ(b.Receive(r, signedWith("k", 5, r, now - 301 * 1000), &n, &repos), I::kStale) << "too old";
    EXPECT_EQ(b.Receive(r, signedWith("k", 6, r, now + 301 * 1000), &n, &repos), I::kStale) << "too far ahead";
    // The bound is in seconds: with 1000, a payload 301,000 ms old is taken, although the default
    // refused that age.
    b.SetMaxAge(1000);
    EXPECT_EQ(b.Receive(r, signedWith("k", 7, r, now - 301 * 1000), &n, &repos), I::kDeliver) << "a longer bound";
    // Signed numbers come from their origin alone: one older than those
    // remembered is an old copy.
    for (uint64_t seq = 10; seq < 10 + lsrv::SequenceTracker::kRecent + 5; ++seq)
        ASSERT_EQ(b.Receive(r, signedWith("k", seq, r, now), &n, &repos), I::kDeliver) << seq;
    // Number 8 was never delivered, yet it counts as a repeat because more than kRecent newer
    // numbers followed. Without a key, an older unseen number is delivered instead.
    EXPECT_EQ(b.Receive(r, signedWith("k", 8, r, now), &n, &repos), I::kRepeat);

    // After a restart nothing sent before it is taken, however recent.
    now += 5000;
    BrokerState again(kOurs);
    up(again);
    // The payload is 5 seconds old, well inside the age bound, and this state has seen no numbers.
    // Only its being sent before the start makes it stale.
    EXPECT_EQ(again.Receive(r, good, &n, &repos), I::kStale);
    // Sent one millisecond inside the slack before the start. Number 3 is still free because the
    // stale payload was not remembered.
    EXPECT_EQ(again.Receive(r, signedWith("k", 3, r, now - BrokerState::kStartSlackMs + 1), &n, &repos),
              I::kDeliver) << "within the clocks' slack";
}

TEST(UnackedLedger, BoundedAndLoggedOncePerStreak) {
    using A = UnackedLedger::Admit;
    // At most 3 publications and 100 bytes may be unacknowledged. Ask only decides; Published is
    // what adds to the count and the bytes.
    UnackedLedger l(3, 100);
    EXPECT_EQ(l.Ask(10), A::kPublish);
    l.Published(1, 10);
    EXPECT_EQ(l.Ask(90), A::kPublish) << "exactly the byte bound";
    l.Published(2, 90);
    // 100 bytes are outstanding, so even 1 more is over. Only the first refusal of a streak is
    // kStartDropping.
    EXPECT_EQ(l.Ask(1), A::kStartDropping);
    EXPECT_EQ(l.Ask(1), A::kDropping);
    l.Acked(2);
    EXPECT_EQ(l.Bytes(), 10u);
    // kCaughtUp admits the publication as well and marks the end of the dropping streak; the next
    // admission is a plain kPublish.
    EXPECT_EQ(l.Ask(1), A::kCaughtUp);
    l.Published(3, 1);
    EXPECT_EQ(l.Ask(1), A::kPublish);
    l.Published(4, 1);
    EXPECT_EQ(l.Count(), 3u);
    // Ids 1, 3 and 4 hold only 12 bytes and this one adds none, so the refusal can come only from
    // the count of 3.
    EXPECT_EQ(l.Ask(0), A::kStartDropping) << "the count bound";

    // An acknowledgement that comes before the publication is recorded.
    l.Clear();
    EXPECT_EQ(l.Count(), 0u);
    EXPECT_EQ(l.Bytes(), 0u);
    // Id 7 is not recorded yet, so the acknowledgement is remembered and cancels the 50 bytes when
    // Published(7) follows.
    l.Acked(7);
    l.Published(7, 50);
    EXPECT_EQ(l.Count(), 0u);
    EXPECT_EQ(l.Bytes(), 0u);
    EXPECT_EQ(l.Ask(1), A::kCaughtUp) << "clearing is not catching up: the next admission says so";
    l.Published(8, 50);
    EXPECT_EQ(l.Bytes(), 50u) << "only the early one was skipped";
}
