// Frames on a real loopback connection: what the sender writes, and what
// the reader makes of exact bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>

#include <thread>

#include "support/TestSupport.h"

using namespace tt;
using plat::faults::Call;

namespace {

std::string Bytes(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 % 256);  // NULs included
    return s;
}

std::string Header(size_t n) { return std::string{static_cast<char>(n >> 8), static_cast<char>(n & 0xFF)}; }

// The frames of a message, written out independently of the frame unit.
std::string ExpectedFrames(const std::string& msg) {
    std::string out;
    size_t off = 0;
    while (msg.size() - off > 30000) {
        out += Header(30006) + msg.substr(off, 30000) + "<more>";
        off += 30000;
    }
    return out + Header(msg.size() - off) + msg.substr(off);
}

class SenderTest : public LinkedTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(SenderTest, CutsTheMessageIntoFramesOfAtMost30000Bytes) {
    std::string msg = Bytes(GetParam());
    std::string expected = ExpectedFrames(msg);
    int sends = plat::faults::Calls(Call::send);
    bool ok = false;
    std::thread sender([&] { ok = client->bSendMessage(msg.data(), static_cast<int>(msg.size())); });
    std::string got;
    bool read = peer.ReadBytes(expected.size(), &got);
    sender.join();
    ASSERT_TRUE(read);
    EXPECT_TRUE(ok);
    EXPECT_TRUE(got == expected);
    // Gathered writes: one send call for a short message, many frames per
    // call for a long one.
    size_t frames = msg.empty() ? 1 : (msg.size() + 29999) / 30000;
    const int calls = plat::faults::Calls(Call::send) - sends;
    if (frames == 1) EXPECT_EQ(calls, 1);
    else EXPECT_LT(calls, std::max<int>(2, static_cast<int>(frames) / 8));
    EXPECT_TRUE(peer.Silent(milliseconds(20)));
}

INSTANTIATE_TEST_SUITE_P(Lengths, SenderTest,
                         ::testing::Values(0, 1, 30000, 30001, 60000, 75000, 3 * 1024 * 1024 + 17));

TEST_F(LinkedTest, HeadersOfTheEdgeLengths) {
    struct Case {
        size_t length;
        std::vector<const char*> headers;  // two bytes each
    } cases[] = {
        {0, {"\x00\x00"}},
        {30000, {"\x75\x30"}},
        {30001, {"\x75\x36", "\x00\x01"}},
        {60000, {"\x75\x36", "\x75\x30"}},
        {75000, {"\x75\x36", "\x75\x36", "\x3a\x98"}},
    };
    for (const Case& c : cases) {
        std::string msg(c.length, 'm');
        ASSERT_TRUE(client->bSendMessage(msg.data(), static_cast<int>(msg.size())));
        for (const char* h : c.headers) {
            std::string got;
            ASSERT_TRUE(peer.ReadBytes(2, &got));
            EXPECT_EQ(got, std::string(h, 2)) << c.length;
            size_t len = (static_cast<unsigned char>(got[0]) << 8) | static_cast<unsigned char>(got[1]);
            ASSERT_TRUE(peer.ReadBytes(len, &got));
        }
    }
}

// A blocking send interrupted part way (a signal, on POSIX) reports a short
// count and no error: the sender goes on from there, and the wire carries
// the message exactly, whatever the cut (inside a header, a text, a marker,
// between batches, nothing at all once).
TEST_F(LinkedTest, ShortSendsWithoutAnErrorAreContinuedToTheExactMessage) {
    const std::string msg = Bytes(3 * 1024 * 1024 + 17);  // two batches of frames
    const std::string expected = ExpectedFrames(msg);
    const int sends = plat::faults::Calls(Call::send);
    const int cuts[] = {1, 0, 30007, 2, 100, 0, 30006, 5};
    for (size_t i = 0; i < sizeof cuts / sizeof cuts[0]; ++i) plat::faults::ShortSend(static_cast<int>(i) + 1, cuts[i]);
    bool ok = false;
    std::thread sender([&] { ok = client->bSendMessage(msg.data(), static_cast<int>(msg.size())); });
    std::string got;
    const bool read = peer.ReadBytes(expected.size(), &got);
    sender.join();
    ASSERT_TRUE(read);
    EXPECT_TRUE(ok);
    EXPECT_TRUE(got == expected);
    EXPECT_TRUE(peer.Silent(milliseconds(20)));
    EXPECT_GE(plat::faults::Calls(Call::send) - sends, 10);  // every cut was met
    EXPECT_EQ(client->State(), BOFF);
}

TEST_F(LinkedTest, AnErrorAfterAShortSendEndsTheMessage) {
    std::string msg(75000, 'x');
    plat::faults::ShortSend(1, 100);
    plat::faults::Fail(Call::send, plat::WSAECONNRESET, 2);
    int sends = plat::faults::Calls(Call::send);
    EXPECT_FALSE(client->bSendMessage(msg.data(), static_cast<int>(msg.size())));
    EXPECT_EQ(plat::faults::Calls(Call::send) - sends, 2);
    std::string got;
    EXPECT_TRUE(peer.ReadBytes(100, &got));
    EXPECT_TRUE(peer.Silent(milliseconds(50)));
    EXPECT_EQ(client->State(), BOFF);  // a failed send changes nothing else
    EXPECT_TRUE(diag.Lines().size() <= 2);
}

// A socket that keeps taking nothing without an error cannot hold the
// sender: three such sends in a row end the message.
TEST_F(LinkedTest, SendsThatTakeNothingEndTheMessage) {
    std::string msg(75000, 'x');
    for (int i = 1; i <= 3; ++i) plat::faults::ShortSend(i, 0);
    int sends = plat::faults::Calls(Call::send);
    EXPECT_FALSE(client->bSendMessage(msg.data(), static_cast<int>(msg.size())));
    EXPECT_EQ(plat::faults::Calls(Call::send) - sends, 3);
    EXPECT_TRUE(peer.Silent(milliseconds(50)));
}

TEST_F(LinkedTest, AFailedSendReturnsFalseAndWritesNoLine) {
    diag.Clear();
    plat::faults::Fail(Call::send, plat::WSAECONNRESET);
    EXPECT_FALSE(client->bSendMessage("abc", 3));
    EXPECT_TRUE(diag.Lines().empty());
    EXPECT_TRUE(client->bSendMessage("abc", 3));
    std::string text;
    ASSERT_TRUE(peer.ReadMessage(&text));
    EXPECT_EQ(text, "abc");
}

TEST_F(LinkedTest, NoBufferMeansNothingSentAndOneLine) {
    diag.Clear();
    plat::faults::Fail(Call::MemAlloc, 0);
    EXPECT_FALSE(client->bSendMessage("abc", 3));
    EXPECT_EQ(diag.Lines(), std::vector<std::string>{"Send message FAILED - out of memory\n"});
    EXPECT_TRUE(peer.Silent(milliseconds(50)));
}

TEST_F(LinkedTest, NothingLeavesAnInoperativeClient) {
    peer.CloseConnection();
    ASSERT_TRUE(client->WaitState(BINOP));
    diag.Clear();
    int sends = plat::faults::Calls(Call::send);
    EXPECT_FALSE(client->bSendMessage("abc", 3));
    EXPECT_EQ(plat::faults::Calls(Call::send), sends);
    EXPECT_TRUE(diag.Lines().empty());
}

// ---- the reader --------------------------------------------------------------

TEST_F(LinkedTest, AFrameArrivingInManySmallPiecesIsCollectedWhole) {
    std::string text;
    std::string filler;
    while ((text = BuildText(BCMSG_BROADCAST, {filler})).size() < 300) filler += 'f';
    ASSERT_EQ(text.size(), 300u);
    ASSERT_TRUE(peer.Write("\x01\x2C"));
    for (size_t off = 0; off < text.size(); off += 7) {
        // Each piece is taken in on its own: the reader has asked for more.
        const int reads = plat::faults::Calls(Call::recv);
        ASSERT_TRUE(peer.Write(text.substr(off, 7)));
        if (off + 7 < text.size()) {
            ASSERT_TRUE(WaitUntil([&] { return plat::faults::Calls(Call::recv) > reads; }));
        }
    }
    ASSERT_TRUE(customer.WaitFor(1));
    EXPECT_EQ(customer.Received()[0], filler);
}

struct EndCase {
    const char* name;
    std::string bytes;
};

// Names the case in test listings.
void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class ReaderEndTest : public LinkedTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(ReaderEndTest, EndsTheLinkWithoutDelivering) {
    ASSERT_TRUE(peer.Write(GetParam().bytes));
    if (std::string(GetParam().name) == "closedMidBody") peer.CloseConnection();
    EXPECT_TRUE(client->WaitState(BINOP));
    EXPECT_EQ(customer.Count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReaderEndTest,
    ::testing::Values(EndCase{"zeroLength", std::string("\x00\x00", 2)},
                      EndCase{"closedMidBody", std::string("\x00\x64") + std::string(10, 'b')},
                      EndCase{"emptyMessageAfterMarker", std::string("\x00\x06<more>\x00\x00", 10)}),
    [](const ::testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

TEST_F(LinkedTest, ContinuationMarkers) {
    std::string hello = BuildText(BCMSG_BROADCAST, {"hello"});
    auto frame = [](const std::string& body) { return Header(body.size()) + body; };
    std::string half1 = hello.substr(0, 9), half2 = hello.substr(9);
    // A marker completed by a short frame together with the text before it,
    // a frame that is only the marker, and a NUL that ends a frame's text
    // (the marker behind it does not count).
    ASSERT_TRUE(peer.Write(frame(half1 + "<mo<more>") + frame("re>") + frame("<more>") + frame(half2)));
    ASSERT_TRUE(peer.Write(frame(hello + std::string(1, '\0') + "junk<more>")));
    // In capitals the word is text: this message does not parse.
    diag.Clear();
    ASSERT_TRUE(peer.Write(frame(half1 + "<MORE>")));
    ASSERT_TRUE(peer.WriteBroadcast("last"));
    ASSERT_TRUE(customer.WaitFor(3));
    EXPECT_EQ(customer.Received(), (std::vector<std::string>{"hello", "hello", "last"}));
    EXPECT_EQ(diag.Count("ERROR Parser failed to parse message\n"), 1);
}

TEST_F(LinkedTest, AMessageOfSeveralFramesIsDeliveredOnceInOrder) {
    std::string big(100000, 'B');
    ASSERT_TRUE(peer.WriteBroadcast("first"));
    ASSERT_TRUE(peer.WriteBroadcast(big));
    ASSERT_TRUE(peer.WriteBroadcast("third"));
    ASSERT_TRUE(customer.WaitFor(3));
    EXPECT_TRUE(peer.Silent(milliseconds(20)));
    std::vector<std::string> got = customer.Received();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], "first");
    EXPECT_TRUE(got[1] == big);
    EXPECT_EQ(got[2], "third");
}

// A long broadcast's text is gathered apart from its beginning; one whose
// rest is not exactly its declared text is dropped as malformed, and the
// next one still arrives whole.
TEST_F(LinkedTest, ALongBroadcastWhoseRestIsWrongIsDropped) {
    std::string text(90000, 't');
    for (size_t i = 0; i < text.size(); i += 1000) text.replace(i, 7, ";<more>");
    const std::string good = BuildText(BCMSG_BROADCAST, {text});
    std::string shorter = good, longer = good;
    shorter.erase(50000, 1);  // its ';' comes a byte before the declared end
    longer.insert(50000, "x");
    const std::string cutShort = ExpectedFrames(good).substr(0, 30008) + std::string("\x00\x01!", 3);
    diag.Clear();
    ASSERT_TRUE(peer.Write(ExpectedFrames(shorter) + ExpectedFrames(good) + ExpectedFrames(longer) + cutShort +
                           ExpectedFrames(good)));
    ASSERT_TRUE(customer.WaitFor(2));
    EXPECT_TRUE(peer.Silent(milliseconds(20)));
    std::vector<std::string> got = customer.Received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(got[0] == text);
    EXPECT_TRUE(got[1] == text);
    EXPECT_EQ(diag.Count("ERROR Parser failed to parse message\n"), 3);
}

}  // namespace
