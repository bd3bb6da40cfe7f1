// The session input on its own: a stream of one client's frames, however it
// is cut into reads, reaches the router as the same messages and writes the
// same log lines; a message past the bound ends the session there.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Log.h"
#include "Router.h"
#include "SessionInput.h"
#include "UnitSupport.h"
#include "tarnmsg61/Frame.h"
#include "tarnmsg61/TarnMsg.h"

namespace {

std::string Raw(const std::string& body) {
    return std::string{static_cast<char>(body.size() >> 8), static_cast<char>(body.size() & 0xFF)} + body;
}

// Collects the broadcast texts that the router hands to a receiver.
class Inbox : public lsrv::IPeer {
public:
    // bytes hold exactly `messages` whole broadcasts.
    void Deliver(const lsrv::Bytes& bytes, size_t messages) override {
        tarnframe::MessageReader reader(tarnframe::kMaxMessageBytes);
        reader.Feed(bytes->data(), bytes->size());
        for (size_t i = 0; i < messages; ++i) {
            ASSERT_EQ(reader.Next(), tarnframe::MessageReader::kMessage);
            CTarnMsgParser parser(reader.Message());
            std::unique_ptr<tagBCMSG> msg(parser.lpParseMsg());
            ASSERT_TRUE(msg && msg->nType == BCMSG_BROADCAST);
            const CString& t = static_cast<tagBCNOTIFYMSG&>(*msg).strText;
            texts.emplace_back(t.GetString(), static_cast<size_t>(t.GetLength()));
        }
        ASSERT_EQ(reader.Next(), tarnframe::MessageReader::kNeedMore);
        ASSERT_FALSE(reader.InFrame());
        ++deliveries;
    }
    std::vector<std::string> texts;
    size_t deliveries = 0;
};

struct Outcome {
    std::vector<std::string> delivered;
    std::vector<std::string> log;  // as logged
    bool ended = false;            // a Feed said the session must end
    bool operator==(const Outcome& o) const { return delivered == o.delivered && log == o.log && ended == o.ended; }
};

// A receiving session: BLOCAL.
void GoLocal(lsrv::Router& router, lsrv::Session* r) {
    tagBCSTATEMSG st;
    st.nType = BCMSG_STATE;
    st.strState = "BLOCAL";
    router.Handle(r, st);
}

// Feeds `stream` cut at `cuts` into a fresh session beside one receiver.
Outcome FeedSession(const std::string& stream, const std::vector<size_t>& cuts, size_t bound, bool verbose = false) {
    lsrvunit::CapturedLog captured;
    captured.log.SetVerbose(verbose);
    Outcome out;
    lsrv::Router router(captured.log);
    Inbox sender, receiver;
    lsrv::Session* s = router.Open(&sender);
    GoLocal(router, router.Open(&receiver));
    captured.sink.lines.clear();
    {
        lsrv::SessionInput input(router, s, captured.log, bound);
        size_t from = 0;
        for (size_t k = 0; k <= cuts.size() && !out.ended; ++k) {
            const size_t to = k < cuts.size() ? cuts[k] : stream.size();
            out.ended = !input.Feed(stream.data() + from, to - from);
            from = to;
        }
    }
    EXPECT_TRUE(sender.texts.empty());
    out.delivered = receiver.texts;
    out.log = captured.sink.lines;
    return out;
}

TEST(SessionInput, EveryCutGivesTheSameMessagesAndLines) {
    const std::string stream = Raw("TM1 106 1 3:one;") + Raw("") + Raw("TM1 106 1 5:he<more>") + Raw("") +
                               Raw("llo;") + Raw(std::string("\0", 1)) + Raw("not a message") +
                               Raw("TM1 100 1 1:x;") + Raw("TM1 106 1 3:two;");
    Outcome want;
    want.delivered = {"one", "hello", "two"};
    // The second frame of length 0 comes within the second: counted for a summary, not a line.
    want.log = {"conn 1 dropped a frame of length 0", "conn 1 dropped an empty message", "conn 1 dropped a message that does not parse (13 bytes)",
                "conn 1 dropped a message: unexpected code 100"};
    ASSERT_EQ(FeedSession(stream, {}, 64), want);
    for (size_t cut = 0; cut <= stream.size(); ++cut) ASSERT_EQ(FeedSession(stream, {cut}, 64), want) << cut;
    std::vector<size_t> every;
    for (size_t i = 1; i < stream.size(); ++i) every.push_back(i);
    EXPECT_EQ(FeedSession(stream, every, 64), want);
}

TEST(SessionInput, AMessagePastTheBoundEndsTheSessionThere) {
    const std::string text(40, 'x');  // "TM1 106 1 40:" + text + ";" is 54 bytes
    const std::string stream = Raw("TM1 106 1 2:ok;") + Raw("TM1 106 1 40:" + text.substr(0, 20) + "<more>") +
                               Raw(text.substr(20) + ";") + Raw("TM1 106 1 5:never;");
    for (size_t bound : {size_t{53}, size_t{54}}) {
        Outcome want;
        want.delivered = bound == 54 ? std::vector<std::string>{"ok", text, "never"} : std::vector<std::string>{"ok"};
        want.ended = bound == 53;
        for (size_t cut = 0; cut <= stream.size(); ++cut) ASSERT_EQ(FeedSession(stream, {cut}, bound), want) << bound << " " << cut;
    }
}

// A notification is routed from its text as it came unless its text is
// needed as a record (here: the verbose log); both ways must agree on what
// is valid and on what the receiver gets.
TEST(SessionInput, NotificationsAsTheyCameAgreeWithTheParser) {
    const std::string texts[] = {
        "TM1 106 1 3:abc;", "TM1 107 1 0:;",      "TM1 106 1 3:a;c;",   "TM1 104 1 3:abc;",  "TM1 106 1 3:ab;",
        "TM1 106 1 3:abcd;", "TM1 106 1 3:abc",   "TM1 106 2 1:a 1:b;", "TM1 106 01 3:abc;", "TM1 105 1 3:abc;x",
        "TM1 106 1 03:abc;", "TM1 100 1 3:abc;",  "TM1 1060 1 3:abc;",  "TM1  106 1 3:abc;", "tm1 106 1 3:abc;",
    };
    auto dropped = [](const Outcome& o) {
        std::vector<std::string> lines;
        for (const std::string& l : o.log)
            if (l.find("dropped") != std::string::npos) lines.push_back(l);
        return lines;
    };
    for (const std::string& t : texts) {
        const Outcome fast = FeedSession(Raw(t), {}, 64), parsed = FeedSession(Raw(t), {}, 64, true);
        EXPECT_EQ(fast.delivered, parsed.delivered) << t;
        EXPECT_EQ(dropped(fast), dropped(parsed)) << t;
    }
    EXPECT_EQ(FeedSession(Raw(texts[2]), {}, 64).delivered, std::vector<std::string>{"a;c"});
}

// What one Feed brings is routed in runs: the short notifications that
// follow each other under one code go to each receiver as one delivery. A
// request between them, another code or a long notification ends a run,
// and none of it changes what a receiver gets or in what order.
TEST(SessionInput, ShortNotificationsOfOneFeedGoAsRunsInOrder) {
    lsrvunit::CapturedLog captured;
    lsrv::Router router(captured.log);
    Inbox sender, all, targeted;
    lsrv::Session* s = router.Open(&sender);
    GoLocal(router, router.Open(&all));
    lsrv::Session* t = router.Open(&targeted);
    GoLocal(router, t);
    tagBCADDTARGETMSG add;
    add.nType = BCMSG_ADDTARGET;
    add.arrTargets.Add(CString("x"));
    router.Handle(t, add);
    CString addText;
    ASSERT_TRUE(CTarnMsgBuilder(&add).bBuildMessage(addText));

    const std::string longText(5000, 'L');
    const std::string stream = Raw("TM1 106 1 2:n1;") + Raw("TM1 106 1 2:n2;") + Raw("TM1 107 1 2:n3;") +
                               Raw("TM1 106 1 5000:" + longText + ";") + Raw("TM1 106 1 2:n4;") +
                               Raw("TM1 105 1 2:t0;") + Raw(addText.GetString()) + Raw("TM1 105 1 2:t1;") +
                               Raw("TM1 105 1 2:t2;") + Raw("TM1 106 1 2:n5;");
    {
        lsrv::SessionInput input(router, s, captured.log, 1 << 20);
        ASSERT_TRUE(input.Feed(stream.data(), stream.size()));
    }
    EXPECT_EQ(all.texts, (std::vector<std::string>{"n1", "n2", "n3", longText, "n4", "n5"}));
    EXPECT_EQ(targeted.texts, (std::vector<std::string>{"n1", "n2", "n3", longText, "n4", "t1", "t2", "n5"}));
    // n1 n2 | n3 | the long one | n4 | (t1 t2 |) n5
    EXPECT_EQ(all.deliveries, 5u);
    EXPECT_EQ(targeted.deliveries, 6u);
    EXPECT_TRUE(sender.texts.empty());
}

}  // namespace
