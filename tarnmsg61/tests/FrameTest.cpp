// Frames: splitting at the piece size, decoding a stream however it is cut,
// and the reassembly rule.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarnmsg61/Frame.h"

using namespace tarnframe;

namespace {

std::string Message(size_t len) {
    std::string s(len, '\0');
    for (size_t i = 0; i < len; ++i) s[i] = static_cast<char>('a' + i % 23);
    return s;
}

struct Frame {
    unsigned length;
    std::string body;
};

std::vector<Frame> Split(const std::string& msg) {
    FrameSplitter sp(msg.data(), msg.size());
    std::vector<char> buf(sp.BufferSize());
    std::vector<Frame> out;
    while (!sp.Done()) {
        size_t n = sp.Next(buf.data());
        EXPECT_GE(n, kHeaderSize);
        EXPECT_LE(n, buf.size());
        unsigned len = static_cast<unsigned char>(buf[0]) * 256u + static_cast<unsigned char>(buf[1]);
        EXPECT_EQ(len + kHeaderSize, n);
        out.push_back({len, std::string(buf.data() + kHeaderSize, n - kHeaderSize)});
    }
    return out;
}

TEST(FrameSplitter, EdgeLengths) {
    struct Case {
        size_t len;
        std::vector<unsigned> lengths;
    };
    const Case cases[] = {
        {0, {0}},
        {1, {1}},
        {30000, {30000}},
        {30001, {30006, 1}},
        {60000, {30006, 30000}},
        {60001, {30006, 30006, 1}},
        {75000, {30006, 30006, 15000}},
        {5000000, std::vector<unsigned>(166, 30006)},
    };
    for (const Case& c : cases) {
        std::vector<unsigned> want = c.lengths;
        if (c.len == 5000000) want.push_back(20000);
        const std::string msg = Message(c.len);
        FrameSplitter sp(msg.data(), msg.size());
        EXPECT_EQ(sp.BufferSize(), std::min<size_t>(c.len, kPieceSize) + 8) << c.len;

        std::vector<Frame> frames = Split(msg);
        std::vector<unsigned> got;
        std::string joined, encoded;
        for (size_t i = 0; i < frames.size(); ++i) {
            got.push_back(frames[i].length);
            std::string body = frames[i].body;
            if (i + 1 < frames.size()) {
                ASSERT_EQ(body.substr(kPieceSize), "<more>");
                body.resize(kPieceSize);
            }
            joined += body;
            encoded += static_cast<char>(frames[i].length >> 8);
            encoded += static_cast<char>(frames[i].length & 0xFF);
            encoded += frames[i].body;
        }
        EXPECT_EQ(got, want) << c.len;
        EXPECT_TRUE(joined == msg) << c.len;

        ASSERT_EQ(EncodedSize(c.len), encoded.size()) << c.len;
        std::string all(EncodedSize(c.len), '\x7f');
        EncodeMessage(msg.data(), msg.size(), &all[0]);
        EXPECT_TRUE(all == encoded) << c.len;
    }
}

TEST(FrameSplitter, HeaderBytes) {
    // The header is big-endian, and the marker frame says 0x75 0x36.
    std::string msg = Message(30001);
    std::string enc(EncodedSize(msg.size()), '\0');
    EncodeMessage(msg.data(), msg.size(), &enc[0]);
    EXPECT_EQ(enc.substr(0, 2), std::string("\x75\x36", 2));
    EXPECT_EQ(enc.substr(30008, 2), std::string("\x00\x01", 2));
    std::string one = Message(30000);
    std::string enc1(EncodedSize(one.size()), '\0');
    EncodeMessage(one.data(), one.size(), &enc1[0]);
    EXPECT_EQ(enc1.substr(0, 2), std::string("\x75\x30", 2));

    char buf[8];
    EXPECT_EQ(WriteFrame(buf, nullptr, 0, false), 2u);
    EXPECT_EQ(std::string(buf, 2), std::string("\x00\x00", 2));
    EXPECT_EQ(WriteFrame(buf, "", 0, true), 8u);
    EXPECT_EQ(std::string(buf, 8), std::string("\x00\x06<more>", 8));
}

// Feeds the stream in the pieces that `cuts` marks and collects each body;
// checks the decoder's contract on the way.
std::vector<std::string> Decode(const std::string& s, const std::vector<size_t>& cuts) {
    FrameDecoder d;
    std::vector<std::string> out;
    size_t from = 0;
    for (size_t k = 0; k <= cuts.size(); ++k) {
        size_t to = k < cuts.size() ? cuts[k] : s.size();
        const char* p = s.data() + from;
        size_t n = to - from;
        from = to;
        for (;;) {
            size_t used = 99;
            FrameDecoder::Event ev = d.Feed(p, n, &used);
            EXPECT_LE(used, n);
            p += used;
            n -= used;
            if (ev == FrameDecoder::kHeader) {
                EXPECT_EQ(d.Wanted(), d.Length());
                d.SetBody(new char[d.Length() + 1]);
            } else if (ev == FrameDecoder::kFrame) {
                size_t len = d.Length();
                EXPECT_EQ(d.Wanted(), 0u);
                char* b = d.TakeBody();
                EXPECT_EQ(b[len], '\0');
                out.emplace_back(b, len);
                delete[] b;
                EXPECT_EQ(d.Wanted(), 1u);
            } else {
                EXPECT_EQ(n, 0u);
                EXPECT_GE(d.Wanted(), 1u);
                break;
            }
        }
    }
    EXPECT_EQ(d.Wanted(), 1u) << "stream ended inside a frame";
    return out;
}

std::string Raw(const std::string& body) {
    std::string f;
    f += static_cast<char>(body.size() >> 8);
    f += static_cast<char>(body.size() & 0xFF);
    return f + body;
}

std::string Encoded(const std::string& msg) {
    std::string enc(EncodedSize(msg.size()), '\0');
    EncodeMessage(msg.data(), msg.size(), &enc[0]);
    return enc;
}

TEST(FrameDecoder, SmallStreamCutAtEveryOffset) {
    const std::vector<std::string> bodies = {
        "", "a", "", Message(255), Message(256), std::string("x\0y", 3), Message(300), "<more>", "",
    };
    std::string s;
    for (auto& b : bodies) s += Raw(b);
    ASSERT_EQ(Raw(Message(300)).substr(0, 2), std::string("\x01\x2c", 2));

    EXPECT_EQ(Decode(s, {}), bodies);
    for (size_t cut = 0; cut <= s.size(); ++cut) EXPECT_EQ(Decode(s, {cut}), bodies) << cut;
    for (size_t a = 0; a <= s.size(); a += 7)
        for (size_t b = a; b <= s.size(); b += 13) ASSERT_EQ(Decode(s, {a, b}), bodies) << a << "," << b;
    std::vector<size_t> every;
    for (size_t i = 1; i < s.size(); ++i) every.push_back(i);
    EXPECT_EQ(Decode(s, every), bodies);
}

TEST(FrameDecoder, LongStreamCuts) {
    const std::string m1 = Message(75000), m2 = Message(30001), m3 = "";
    const std::string s = Encoded(m1) + Encoded(m2) + Encoded(m3);
    std::vector<std::string> want;
    for (auto* m : {&m1, &m2, &m3}) {
        for (auto& f : Split(*m)) want.push_back(f.body);
    }
    // Every offset near a frame boundary, and a stride through the bodies.
    std::vector<size_t> cuts;
    for (size_t at = 0, i = 0; i < want.size(); ++i) {
        for (size_t d = 0; d < 5; ++d) {
            if (at + d >= 2) cuts.push_back(at + d - 2);
        }
        at += kHeaderSize + want[i].size();
    }
    for (size_t c = 0; c < s.size(); c += 997) cuts.push_back(c);
    for (size_t c : cuts) ASSERT_EQ(Decode(s, {std::min(c, s.size())}), want) << c;

    std::vector<size_t> every;
    for (size_t i = 1; i < s.size(); ++i) every.push_back(i);
    EXPECT_EQ(Decode(s, every), want);
}

TEST(FrameDecoder, ZeroLengthAndReset) {
    FrameDecoder d;
    size_t used = 0;
    const char zero[2] = {0, 0};
    ASSERT_EQ(d.Feed(zero, 2, &used), FrameDecoder::kHeader);
    EXPECT_EQ(used, 2u);
    EXPECT_EQ(d.Length(), 0u);
    EXPECT_EQ(d.Wanted(), 0u);
    char body[1] = {'z'};
    d.SetBody(body);
    ASSERT_EQ(d.Feed(nullptr, 0, &used), FrameDecoder::kFrame);
    EXPECT_EQ(used, 0u);
    EXPECT_EQ(d.TakeBody(), body);
    EXPECT_EQ(body[0], '\0');

    // Cut mid-body, then Reset: the next bytes are a new header.
    const std::string s = Raw("abcdef");
    char buf[7];
    ASSERT_EQ(d.Feed(s.data(), 4, &used), FrameDecoder::kHeader);
    d.SetBody(buf);
    ASSERT_EQ(d.Feed(s.data() + 2, 2, &used), FrameDecoder::kNeedMore);
    EXPECT_EQ(d.Wanted(), 4u);
    d.Reset();
    EXPECT_EQ(d.Wanted(), 1u);
    EXPECT_EQ(Decode(s, {1}), std::vector<std::string>{"abcdef"});
    ASSERT_EQ(d.Feed(s.data(), s.size(), &used), FrameDecoder::kHeader);
    EXPECT_EQ(d.Length(), 6u);
}

// Joins frame bodies the way the listener does and returns the messages.
std::vector<std::string> Reassemble(const std::vector<std::string>& bodies) {
    std::vector<std::string> out;
    CString acc;
    for (const std::string& b : bodies) {
        if (!AppendFrameText(acc, b.c_str())) {
            out.emplace_back(acc.GetString(), static_cast<size_t>(acc.GetLength()));
            acc.Empty();
        }
    }
    EXPECT_TRUE(acc.IsEmpty()) << "unfinished message";
    return out;
}

TEST(AppendFrameText, Rule) {
    using V = std::vector<std::string>;
    struct Case {
        const char* what;
        V bodies;
        V messages;
    };
    const Case cases[] = {
        {"plain", {"abc"}, {"abc"}},
        {"empty frame is an empty message", {""}, {""}},
        {"continued", {"ab<more>", "cd"}, {"abcd"}},
        {"marker split across frames", {"abc<mo<more>", "re>", "d"}, {"abcd"}},
        {"frame of exactly the marker", {"ab<more>", "<more>", "c"}, {"abc"}},
        {"marker alone then the end", {"<more>", "x"}, {"x"}},
        {"capitals are text", {"ab<MORE>"}, {"ab<MORE>"}},
        {"near misses are text", {"<more", "more>", "<more> "}, {"<more", "more>", "<more> "}},
        {"NUL drops the rest, marker included", {std::string("ab\0cd<more>", 11), "x"}, {"ab", "x"}},
        {"own text ending in the marker joins the next", {"hi<more>", "there"}, {"hithere"}},
        {"short frame completes a marker", {"ab<m<more>", "ore>", "z"}, {"abz"}},
    };
    for (const Case& c : cases) EXPECT_EQ(Reassemble(c.bodies), c.messages) << c.what;

    CString acc = "keep";
    EXPECT_FALSE(AppendFrameText(acc, nullptr));
    EXPECT_TRUE(acc == "keep");
}

TEST(Frames, EndToEnd) {
    for (size_t len : {size_t{1}, size_t{29999}, kPieceSize, kPieceSize + 1, size_t{60000}, size_t{75000},
                       size_t{3} << 20}) {
        const std::string msg = Message(len);
        std::vector<std::string> bodies = Decode(Encoded(msg), {});
        std::vector<std::string> got = Reassemble(bodies);
        ASSERT_EQ(got.size(), 1u) << len;
        EXPECT_TRUE(got[0] == msg) << len;
    }
}

}  // namespace
