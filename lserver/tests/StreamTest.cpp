// Long notifications passed on while they arrive: what a receiver reads off
// its queue is what store and forward would have given it, never two
// messages' frames mixed, and a stream cut short leaves it one malformed
// message (which its client drops) and then, if the message completes, the
// message whole. Router, session input and queue together; no sockets.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "Log.h"
#include "OutQueue.h"
#include "Router.h"
#include "SessionInput.h"
#include "UnitSupport.h"
#include "tarnmsg61/Frame.h"
#include "tarnmsg61/TarnMsg.h"

namespace {

// A receiver as a connection is one: its own queue, read off as the client
// would read its socket.
class Receiver : public lsrv::IPeer {
public:
    void Deliver(const lsrv::Bytes& bytes, size_t messages) override { ASSERT_TRUE(q.Push(bytes, messages)); }
    bool TakesStreams() const override { return true; }
    bool Streaming() const override { return q.Streaming(); }
    void BeginStream(uint64_t) override {
        ++streams;
        q.BeginStream();
    }
    void StreamFrame(const lsrv::Bytes* pieces, size_t n, bool last) override {
        ASSERT_TRUE(q.PushStreamFrame(pieces, n, last));
    }

    // Writes out what the queue offers (kept in `wire`); the texts of the
    // broadcasts that completes, "(malformed)" for a message that does not parse.
    std::vector<std::string> Read() {
        sys::Piece pieces[64];
        while (!q.Empty()) {
            const size_t n = q.Gather(pieces, 64);
            size_t bytes = 0;
            for (size_t i = 0; i < n; ++i) {
                reader.Feed(pieces[i].data, pieces[i].size);
                wire.append(pieces[i].data, pieces[i].size);
                bytes += pieces[i].size;
            }
            q.Consumed(bytes);
        }
        std::vector<std::string> out;
        while (reader.Next() == tarnframe::MessageReader::kMessage) {
            CTarnMsgParser parser(reader.Message());
            std::unique_ptr<tagBCMSG> msg(parser.lpParseMsg());
            if (!msg || msg->nType != BCMSG_BROADCAST) {
                out.push_back("(malformed)");
                continue;
            }
            const CString& t = static_cast<tagBCNOTIFYMSG&>(*msg).strText;
            out.emplace_back(t.GetString(), static_cast<size_t>(t.GetLength()));
        }
        return out;
    }

    lsrv::OutQueue q{1u << 30, 1u << 20};
    tarnframe::MessageReader reader{tarnframe::kMaxMessageBytes};
    std::string wire;
    int streams = 0;
};

// The frames of a text as it is (a message built by hand).
std::string Encode(const std::string& built) {
    std::string out(tarnframe::EncodedSize(built.size()), '\0');
    tarnframe::EncodeMessage(built.data(), built.size(), &out[0]);
    return out;
}

// The frames of a notification as the client library writes them (and of
// the broadcast the LServer makes of it, code 100).
std::string Frames(int code, const std::string& text) {
    tagBCNOTIFYMSG m;
    m.nType = code;
    m.strText = CString(text.data(), static_cast<int>(text.size()));
    CTarnMsgBuilder b(&m);
    CString built;
    EXPECT_TRUE(b.bBuildMessage(built));
    return Encode(std::string(built.GetString(), static_cast<size_t>(built.GetLength())));
}

// Where two long byte strings first differ (npos: nowhere), to report
// instead of the strings themselves.
size_t FirstDifference(const std::string& a, const std::string& b) {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return i;
    return a.size() == b.size() ? std::string::npos : n;
}

const std::string kCloser("\x00\x01!", 3);

std::string Text(size_t n, char seed) {
    std::string s(n, ' ');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i % 23);
    return s;
}

struct World {
    lsrvunit::CapturedLog captured;
    lsrv::Router router{captured.log};
    Receiver a, b, rx;
    lsrv::Session* sa = router.Open(&a);
    lsrv::Session* sb = router.Open(&b);
    lsrv::Session* sr = router.Open(&rx);
    std::unique_ptr<lsrv::SessionInput> inA;
    lsrv::SessionInput inB{router, sb, captured.log, tarnframe::kMaxMessageBytes};
    explicit World(size_t boundA = tarnframe::kMaxMessageBytes)
        : inA(new lsrv::SessionInput(router, sa, captured.log, boundA)) {
        tagBCSTATEMSG st;
        st.nType = BCMSG_STATE;
        st.strState = "BLOCAL";
        router.Handle(sr, st);
        tagBCADDTARGETMSG t;
        t.nType = BCMSG_ADDTARGET;
        t.arrTargets.Add("t");
        router.Handle(sa, t);
        router.Handle(sr, t);
    }
};

}  // namespace

// Whatever the size, code and cut into reads, the receiver gets each text
// once, by stream for every message longer than one frame.
TEST(Stream, TheReceiverGetsWhatStoreAndForwardGives) {
    struct Case {
        int code;
        size_t size;
    } cases[] = {{BCMSG_NOTIFYALL, 30001},  {BCMSG_LOCALNOTIFYALL, 100 * 1024}, {BCMSG_NOTIFY, 1u << 20},
                 {BCMSG_LOCALNOTIFY, 60000}, {BCMSG_NOTIFYALL, 29990}};
    for (const Case& c : cases) {
        for (size_t read : {size_t{1000}, size_t{30008}, size_t{256 * 1024}}) {
            SCOPED_TRACE(std::to_string(c.code) + " " + std::to_string(c.size) + " read " + std::to_string(read));
            World w;
            const std::string text = Text(c.size, 'a');
            const std::string wire = Frames(c.code, text) + Frames(c.code, "after");
            for (size_t at = 0; at < wire.size(); at += read)
                ASSERT_TRUE(w.inA->Feed(wire.data() + at, std::min(read, wire.size() - at)));
            EXPECT_EQ(w.rx.Read(), (std::vector<std::string>{text, "after"}));
            EXPECT_EQ(FirstDifference(w.rx.wire, Frames(BCMSG_BROADCAST, text) + Frames(BCMSG_BROADCAST, "after")),
                      std::string::npos);
            EXPECT_EQ(w.rx.streams, Frames(c.code, text).size() > tarnframe::kMaxFrameSize ? 1 : 0);
            EXPECT_EQ(w.router.Streams(), 0u);
            EXPECT_EQ(w.sr->messagesOut, 2u);
        }
    }
}

// Pieces that end in a beginning of the marker ("<" ... "<more>") pass
// unchanged; and when the next frame completes that marker (a frame of the
// regular length with a NUL early in it), the reader shortens the sender's
// text in place: what was passed on of it must not change.
TEST(Stream, PiecesEndingInABeginningOfTheMarker) {
    const std::string prefix = "TM1 106 1 300000:";
    std::string text = Text(300000, 'a');
    for (size_t k = 1; k <= tarnframe::kMarkerSize; ++k)
        text.replace(k * tarnframe::kPieceSize - prefix.size() - k, k, std::string(tarnframe::kMarker, k));
    const std::string wire = Frames(BCMSG_NOTIFYALL, text), out = Frames(BCMSG_BROADCAST, text);
    ASSERT_EQ(wire.substr(2, prefix.size()), prefix);
    {
        World w;
        ASSERT_TRUE(w.inA->Feed(wire.data(), wire.size()));
        EXPECT_EQ(w.rx.Read(), std::vector<std::string>{text});
        EXPECT_EQ(FirstDifference(w.rx.wire, out), std::string::npos);
    }
    // The second piece ends in "<m"; "ore>" and a NUL complete the marker.
    const size_t two = 2 * tarnframe::kMaxFrameSize;
    std::string odd = wire.substr(0, two) + wire.substr(two, 2) + "ore>" + std::string(1, '\0');
    odd += std::string(tarnframe::kContinuedLength - 5, 'z') + wire.substr(two);
    World w;
    ASSERT_TRUE(w.inA->Feed(odd.data(), odd.size()));
    EXPECT_EQ(w.rx.Read(), std::vector<std::string>{"(malformed)"});
    EXPECT_EQ(FirstDifference(w.rx.wire, out.substr(0, two) + kCloser), std::string::npos);
    EXPECT_TRUE(w.captured.sink.Has("does not parse")) << "two bytes short of its length";
}

// The frames passed on point into the sender's reassembled text: they stay
// intact while they wait in a receiver's queue, whatever becomes of the
// sender's side meanwhile.
TEST(Stream, QueuedFramesOutliveTheSendersText) {
    const std::string t1 = Text(300000, 'a'), t2 = Text(300000, 'k');
    const std::string w1 = Frames(BCMSG_NOTIFYALL, t1), b1 = Frames(BCMSG_BROADCAST, t1);
    const std::string w2 = Frames(BCMSG_NOTIFYALL, t2), b2 = Frames(BCMSG_BROADCAST, t2);
    const size_t five = 5 * tarnframe::kMaxFrameSize;
    // Declares 120000 and goes on past the bound of 150000: the stream ends
    // after four frames (120000 bytes), the session at the bound.
    const std::string more = Text(300000, 'q');
    const std::string overlong = Encode("TM1 106 1 120000:" + more + ";");
    const std::string overlongOut = Encode("TM1 100 1 120000:" + more + ";");
    struct Case {
        const char* what;
        std::string wire;
        size_t bound;
        bool senderGoes, fedWhole;
        std::vector<std::string> want;
        std::string bytes;
    } cases[] = {
        {"the sender goes mid-stream", w1.substr(0, five), tarnframe::kMaxMessageBytes, true, true,
         {"(malformed)"}, b1.substr(0, five) + kCloser},
        {"the sender goes once it is complete", w1, tarnframe::kMaxMessageBytes, true, true, {t1}, b1},
        {"the sender's next long message follows", w1 + w2, tarnframe::kMaxMessageBytes, false, true, {t1, t2},
         b1 + b2},
        {"the sender's text passes the bound", overlong, 150000, false, false, {"(malformed)"},
         overlongOut.substr(0, 4 * tarnframe::kMaxFrameSize) + kCloser},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        World w(c.bound);
        EXPECT_EQ(w.inA->Feed(c.wire.data(), c.wire.size()), c.fedWhole);
        if (c.senderGoes) {
            w.router.Close(w.sa);
            w.inA.reset();
        }
        EXPECT_EQ(w.rx.Read(), c.want);
        EXPECT_EQ(FirstDifference(w.rx.wire, c.bytes), std::string::npos);
        EXPECT_FALSE(w.rx.q.Streaming());
    }
}

// While a stream is open, another sender's short message and long message
// for the same receiver wait: they follow the stream's message, in order.
TEST(Stream, OtherMessagesWaitBehindAnOpenStream) {
    World w;
    const std::string longA = Text(200000, 'a'), longB = Text(90000, 'k');
    const std::string wireA = Frames(BCMSG_NOTIFYALL, longA);
    ASSERT_TRUE(w.inA->Feed(wireA.data(), 100000));
    const std::string wireB = Frames(BCMSG_NOTIFYALL, "short") + Frames(BCMSG_NOTIFYALL, longB);
    ASSERT_TRUE(w.inB.Feed(wireB.data(), wireB.size()));
    EXPECT_EQ(w.rx.Read(), std::vector<std::string>{}) << "nothing complete while the stream is open";
    ASSERT_TRUE(w.inA->Feed(wireA.data() + 100000, wireA.size() - 100000));
    EXPECT_EQ(w.rx.Read(), (std::vector<std::string>{longA, "short", longB}));
    EXPECT_EQ(w.rx.streams, 1) << "the second long one came whole";
}

// A stream cut short for any reason leaves the receiver one malformed
// message and nothing else of it, or, when the message still completes as
// a valid one, that message whole after it.
TEST(Stream, ACutShortStreamLeavesOneMalformedMessage) {
    const std::string text = Text(100000, 'a');
    const std::string wire = Frames(BCMSG_NOTIFYALL, text);
    std::string nul = wire;
    nul[2 * tarnframe::kMaxFrameSize + 100] = '\0';  // in the third frame
    // Valid by the reassembly rule, not as the library writes: a short
    // continued frame after the first, then the rest of the text.
    const std::string built = "TM1 106 1 100000:" + text + ";";
    std::string odd = wire.substr(0, tarnframe::kMaxFrameSize);
    odd += std::string("\x00\x0A", 2) + built.substr(tarnframe::kPieceSize, 4) + "<more>";
    const std::string tail = built.substr(tarnframe::kPieceSize + 4);
    std::string enc(tarnframe::EncodedSize(tail.size()), '\0');
    tarnframe::EncodeMessage(tail.data(), tail.size(), &enc[0]);
    odd += enc;
    struct Case {
        const char* what;
        std::string wire;
        size_t first;  // fed before the cut
        int cut;       // 0: by the bytes; 1: the sender goes; 2: the router aborts
        std::vector<std::string> want;
    } cases[] = {
        {"a NUL in a frame", nul, nul.size(), 0, {"(malformed)"}},
        {"an irregular but valid frame", odd, odd.size(), 0, {"(malformed)", text}},
        {"the sender goes", wire, 70000, 1, {"(malformed)"}},
        {"waited too long", wire, 70000, 2, {"(malformed)", text}},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        World w;
        ASSERT_TRUE(w.inA->Feed(c.wire.data(), c.first));
        if (c.cut == 1) w.router.Close(w.sa);
        if (c.cut == 2) {
            w.router.AbortStream(w.inA->Stream());
            ASSERT_TRUE(w.inA->Feed(c.wire.data() + c.first, c.wire.size() - c.first));
        }
        EXPECT_EQ(w.rx.Read(), c.want);
        EXPECT_EQ(w.rx.streams, 1);
        EXPECT_FALSE(w.rx.q.Streaming());
        EXPECT_EQ(w.router.Streams(), 0u);
    }
}

// A text that declares less than it brings cannot make a receiver gather
// more than its declared length: the stream ends once it passes it.
TEST(Stream, ATextLongerThanItsLengthEndsTheStream) {
    World w;
    const std::string text = Text(200000, 'a');
    std::string built = "TM1 106 1 40000:" + text + ";";
    std::string wire(tarnframe::EncodedSize(built.size()), '\0');
    tarnframe::EncodeMessage(built.data(), built.size(), &wire[0]);
    ASSERT_TRUE(w.inA->Feed(wire.data(), 2 * tarnframe::kMaxFrameSize));
    EXPECT_EQ(w.router.Streams(), 0u) << "the second frame passes 40000";
    EXPECT_EQ(w.rx.Read(), std::vector<std::string>{"(malformed)"});
    ASSERT_TRUE(w.inA->Feed(wire.data() + 2 * tarnframe::kMaxFrameSize, wire.size() - 2 * tarnframe::kMaxFrameSize));
    EXPECT_EQ(w.rx.Read(), std::vector<std::string>{});
    EXPECT_TRUE(w.captured.sink.Has("does not parse"));
}
