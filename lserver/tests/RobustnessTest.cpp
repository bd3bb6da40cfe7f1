// What a misbehaving client can do to the LServer: nothing to the others.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "Support.h"
#include "tarnmsg61/Frame.h"
#include "tarnmsg61/TarnMsg.h"

using namespace lsrvtest;

namespace {

std::string Frame(const std::string& body) {
    std::string out(2 + body.size(), '\0');
    tarnframe::WriteFrame(&out[0], body.data(), body.size(), false);
    return out;
}

// Two well-behaved clients that check, after each fault, that the link
// still works both ways.
struct Pair {
    explicit Pair(unsigned short port) : a(port), b(port) {
        for (RawClient* c : {&a, &b}) {
            c->Repos("r");
            c->Sync();
        }
    }
    void Check(const std::string& text) {
        a.Notify(BCMSG_LOCALNOTIFYALL, text);
        a.Sync();
        EXPECT_EQ(b.Sync(), std::vector<std::string>{text});
    }
    RawClient a, b;
};

}  // namespace

TEST(Robustness, BadInputIsDroppedAndTheLinkStays) {
    LServer server;
    Pair pair(server.Port());
    RawClient bad(server.Port());
    bad.Repos("r");
    bad.Sync();

    tagBCNOTIFYMSG broadcast;  // a code that only the LServer sends
    broadcast.nType = BCMSG_BROADCAST;
    broadcast.strText = "not from a client";

    struct Case {
        const char* what;
        std::function<void()> send;
        const char* logged;
    } cases[] = {
        {"zero-length frame", [&] { bad.SendBytes(std::string(2, '\0')); }, "frame of length 0"},
        {"text that is no message", [&] { bad.SendText("hello there"); }, "does not parse"},
        {"truncated message", [&] { bad.SendText("TM1 107 1 5:ab"); }, "does not parse"},
        {"frame that is all NUL", [&] { bad.SendBytes(Frame(std::string(5, '\0'))); }, "empty message"},
        {"code 100 from a client", [&] { bad.Send(broadcast); }, "unexpected code 100"},
        {"unknown state word", [&] { bad.State("bnet"); }, "names no state"},
        {"random bytes", [&] {
             std::string junk;
             for (int i = 0; i < 3000; ++i) junk += static_cast<char>((i * 7919) % 251);
             bad.SendBytes(Frame(junk));
         }, "does not parse"},
    };
    int n = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.send();
        pair.Check("after " + std::string(c.what));
        // The bad client itself is still served, both ways.
        bad.Notify(BCMSG_LOCALNOTIFYALL, "bad " + std::to_string(n));
        EXPECT_EQ(bad.Sync(), std::vector<std::string>{"after " + std::string(c.what)});
        pair.a.Sync();
        EXPECT_EQ(pair.b.Sync(), std::vector<std::string>{"bad " + std::to_string(n)});
        EXPECT_TRUE(server.WaitLog(c.logged));
        ++n;
    }
}

// Frames whose bodies arrive over several reads (each read then ends inside a
// frame), including one frame longer than any piece: the length field allows
// it and the reassembly rule takes it like any other.
TEST(Robustness, FramesCutAcrossReadsArriveWhole) {
    LServer server;
    Pair pair(server.Port());
    tagBCNOTIFYMSG m;
    m.nType = BCMSG_LOCALNOTIFYALL;
    struct Case {
        const char* what;
        size_t textSize;
        bool oneFrame;  // else cut into pieces as usual
        size_t chunk;   // bytes per write, a pause between writes
    } cases[] = {
        {"one frame of 50000 bytes", 50000, true, 7001},
        {"pieces, header bytes apart", 70000, false, 1},
        {"pieces, odd writes", 100000, false, 9973},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string body(c.textSize, c.what[0]);
        m.strText = CString(body.data(), static_cast<int>(body.size()));
        CString built;
        ASSERT_TRUE(CTarnMsgBuilder(&m).bBuildMessage(built));
        const std::string t(built.GetString(), static_cast<size_t>(built.GetLength()));
        std::string wire;
        if (c.oneFrame) {
            ASSERT_LT(t.size(), 0x10000u);
            wire = {static_cast<char>(t.size() >> 8), static_cast<char>(t.size() & 0xFF)};
            wire += t;
        } else {
            wire.assign(tarnframe::EncodedSize(t.size()), '\0');
            tarnframe::EncodeMessage(t.data(), t.size(), &wire[0]);
        }
        // Each piece is read by the LServer before the next is sent, so that
        // every read ends where the piece does. One-byte writes only for the
        // first header, not for 70 kB.
        auto piece = [&](size_t off, size_t n) {
            pair.a.SendBytes(wire.substr(off, n));
            ASSERT_TRUE(pair.a.WaitTakenIn());
        };
        const size_t first = c.chunk == 1 ? 1 : c.chunk;
        piece(0, first);
        if (c.chunk == 1) {
            piece(1, 1);
            piece(2, tarnframe::kMaxFrameSize - 1);  // the first frame but one byte
            piece(tarnframe::kMaxFrameSize + 1, std::string::npos);
        } else {
            for (size_t off = first; off < wire.size(); off += c.chunk) piece(off, c.chunk);
        }
        pair.a.Sync();
        EXPECT_EQ(pair.b.Sync(), std::vector<std::string>{body});
    }
    pair.Check("after the cut frames");
}

TEST(Robustness, OverlongMessageEndsOnlyThatSession) {
    LServer server;
    Pair pair(server.Port());
    RawClient big(server.Port());
    // 64 MiB and then some, all in continued frames: the message never ends.
    std::string piece(tarnframe::kPieceSize, 'x');
    std::string frame(tarnframe::kMaxFrameSize, '\0');
    tarnframe::WriteFrame(&frame[0], piece.data(), piece.size(), true);
    std::string burst;
    for (int i = 0; i < 100; ++i) burst += frame;
    const size_t bursts = (64u << 20) / (100 * tarnframe::kPieceSize) + 2;
    try {
        for (size_t i = 0; i < bursts; ++i) big.SendBytes(burst);
    } catch (const std::exception&) {
        // The LServer may close before the last bytes are out.
    }
    EXPECT_TRUE(big.WaitClosed());
    EXPECT_TRUE(server.WaitLog("longer than the limit"));
    pair.Check("still here");
}

TEST(Lifecycle, SecondLServerOnThePortExits) {
    LServer first;
    std::string log2 = TempDir() + "/second.log";
    pid_t second = Spawn({LSERVER_PATH, "--address", "127.0.0.1", "--port", std::to_string(first.Port()), "--log",
                          log2, "--idle-exit", "30"});
    EXPECT_EQ(WaitExit(second), 0);
    EXPECT_NE(ReadFile(log2).find("another LServer serves"), std::string::npos) << ReadFile(log2);
    RawClient still(first.Port());  // the first one serves on
    still.Repos("r");
    EXPECT_TRUE(still.Sync().empty());
}

TEST(Lifecycle, IdleExitCountsFromTheLastClient) {
    tk::LServerOptions o;
    o.idleExit = 0.5;
    auto start = std::chrono::steady_clock::now();
    LServer server(o);
    {
        RawClient c(server.Port());
        c.Repos("r");
        c.Sync();
        std::this_thread::sleep_for(Ms(700));  // longer than the idle time: a client keeps it
        c.Sync();
    }
    EXPECT_EQ(server.WaitExit(), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, Ms(1200));
    EXPECT_NE(server.LogText().find("no clients for"), std::string::npos);
}

TEST(Lifecycle, PortFromTheEnvironmentAndBadValues) {
    PortHold held(tk::LoopbackAddress(), /*shared=*/true);
    const int port = held.Port();
    std::string dir = TempDir();
    pid_t pid = Spawn({LSERVER_PATH, "--address", "127.0.0.1", "--log", dir + "/env.log"},
                      {{"TARN_LSERVER_PORT", std::to_string(port)}, {"TARN_LSERVER_IDLE_EXIT", "0.2"}});
    EXPECT_EQ(WaitExit(pid), 0);
    EXPECT_NE(ReadFile(dir + "/env.log").find("127.0.0.1:" + std::to_string(port)), std::string::npos);

    for (auto env : {std::map<std::string, std::string>{{"TARN_LSERVER_PORT", "70000"}},
                     std::map<std::string, std::string>{{"TARN_LSERVER_PORT", "12x"}},
                     std::map<std::string, std::string>{{"TARN_LSERVER_IDLE_EXIT", "soon"}}}) {
        pid = Spawn({LSERVER_PATH, "--address", "127.0.0.1"}, env, "", dir + "/err");
        EXPECT_EQ(WaitExit(pid), 2) << env.begin()->second;
    }
}
