// Frames: splitting at the piece size, and the message reader: a stream
// however it is cut, the reassembly rule, the bound, the errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "tarnmsg61/Frame.h"

using namespace tarnframe;

namespace {

// Repeats the letters 'a' to 'w', so the text never contains a NUL or any part of the marker. As
// 30000 is not a multiple of 23, the second piece starts at 'i' and not at 'a', and swapped or
// repeated pieces show up.
std::string Message(size_t len) {
    std::string s(len, '\0');
    for (size_t i = 0; i < len; ++i) s[i] = static_cast<char>('a' + i % 23);
    return s;
}

struct Frame {
    // The value in the header, which counts the marker too when the frame has one.
    unsigned length;
    std::string body;
};

// Runs the splitter to its end and takes each frame apart into header value and body. The marker
// is left in the body for the caller to check.
std::vector<Frame> Split(const std::string& msg) {
    FrameSplitter sp(msg.data(), msg.size());
    std::vector<char> buf(sp.BufferSize());
    std::vector<Frame> out;
    while (!sp.Done()) {
        size_t n = sp.Next(buf.data());
        EXPECT_GE(n, kHeaderSize);
        EXPECT_LE(n, buf.size());
        // Without the unsigned casts a header byte of 0x80 or more would turn negative where char
        // is signed.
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
    // A full piece that is followed by another carries the 6-byte marker, so 30001 bytes become
    // 30006 and 1. An exact multiple ends without an empty frame: 60000 gives 30006 and 30000.
    // Length 0 still makes one frame.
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
        // 166 full pieces hold 4980000 bytes, which leaves 20000 for the last frame.
        if (c.len == 5000000) want.push_back(20000);
        const std::string msg = Message(c.len);
        FrameSplitter sp(msg.data(), msg.size());
        // The 8 spare bytes are the 2 of the header and the 6 of the marker, and they are included
        // even if one frame is enough: a 1-byte message asks for 9.
        EXPECT_EQ(sp.BufferSize(), std::min<size_t>(c.len, kPieceSize) + 8) << c.len;

        std::vector<Frame> frames = Split(msg);
        std::vector<unsigned> got;
        std::string joined, encoded;
        for (size_t i = 0; i < frames.size(); ++i) {
            got.push_back(frames[i].length);
            std::string body = frames[i].body;
            if (i + 1 < frames.size()) {
                // An ASSERT, because the next line cuts the body at the piece size and that is
                // only meaningful if the marker begins there.
                ASSERT_EQ(body.substr(kPieceSize), "<more>");
                body.resize(kPieceSize);
            }
            joined += body;
            // Rebuilds the byte stream from the split frames, to serve as the reference for both
            // EncodeMessage and FramePieces.
            encoded += static_cast<char>(frames[i].length >> 8);
            encoded += static_cast<char>(frames[i].length & 0xFF);
            encoded += frames[i].body;
        }
        EXPECT_EQ(got, want) << c.len;
        // Comparing inside EXPECT_TRUE keeps a failure from printing megabytes of text.
        EXPECT_TRUE(joined == msg) << c.len;

        ASSERT_EQ(EncodedSize(c.len), encoded.size()) << c.len;
        // Filled with a byte that occurs in no text, marker or header of these cases, so a
        // position EncodeMessage left unwritten would show in the comparison. The size is at least
        // 2, which makes &all[0] valid for length 0 too.
        std::string all(EncodedSize(c.len), '\x7f');
        EncodeMessage(msg.data(), msg.size(), &all[0]);
        EXPECT_TRUE(all == encoded) << c.len;

        // The same bytes as pieces for gathered writes, in batches of any
        // size, from the whole text or from three parts of it (empty ones, a
        // frame crossing all three, cuts on and off frame boundaries).
        const size_t third = c.len / 3, one = std::min<size_t>(1, c.len);
        // Each pair is two offsets with first <= second, giving the parts [0, first), [first,
        // second) and [second, end). The min and max calls keep that order for lengths 0 and 1,
        // where the subtractions below would otherwise wrap around.
        const std::pair<size_t, size_t> cuts[] = {
            {0, 0}, {0, c.len}, {third, 2 * third}, {std::min(c.len, kPieceSize), c.len}, {one, std::max(one, c.len - one)}};
        for (size_t batch : {size_t{1}, size_t{2}, size_t{64}})
        for (size_t k = 0; k < sizeof cuts / sizeof cuts[0]; ++k) {
            const FramePieces::Piece parts[] = {{msg.data(), cuts[k].first},
                                                {msg.data() + cuts[k].first, cuts[k].second - cuts[k].first},
                                                {msg.data() + cuts[k].second, c.len - cuts[k].second}};
            // The first pair stands for the constructor that takes the whole text; the other four
            // go through the three parts.
            FramePieces fp = k == 0 ? FramePieces(msg.data(), msg.size()) : FramePieces(parts, 3);
            EXPECT_EQ(fp.Frames(), want.size()) << c.len;
            // Next's batch argument counts frames, not pieces, so the array needs kPiecesPerFrame
            // entries for each frame in the batch.
            std::vector<FramePieces::Piece> pieces(batch * FramePieces::kPiecesPerFrame);
            std::string gathered;
            size_t sends = 0;
            while (!fp.Done()) {
                size_t bytes = 0, n = fp.Next(pieces.data(), batch, &bytes);
                ASSERT_LE(n, pieces.size());
                size_t sum = 0;
                for (size_t i = 0; i < n; ++i) {
                    gathered.append(pieces[i].p, pieces[i].n);
                    sum += pieces[i].n;
                }
                // The reported byte count must equal the sum of the pieces, as a sender relies on
                // it to know when a gathered write is complete.
                EXPECT_EQ(sum, bytes);
                ++sends;
            }
            // Rounds up, so each batch but the last must be full: 3 frames by 2 take (3 + 1) / 2 =
            // 2 sends, and 167 by 64 take 3.
            EXPECT_EQ(sends, (want.size() + batch - 1) / batch) << c.len << " by " << batch;
            EXPECT_TRUE(gathered == encoded) << c.len << " by " << batch << " cut " << k;
        }
    }
}

TEST(FrameSplitter, HeaderBytes) {
    // The header is big-endian, and the marker frame says 0x75 0x36.
    std::string msg = Message(30001);
    std::string enc(EncodedSize(msg.size()), '\0');
    EncodeMessage(msg.data(), msg.size(), &enc[0]);
    EXPECT_EQ(enc.substr(0, 2), std::string("\x75\x36", 2));
    // The second header comes after 2 header bytes, 30000 of text and 6 of marker. The explicit
    // length 2 is needed since the literal starts with a NUL.
    EXPECT_EQ(enc.substr(30008, 2), std::string("\x00\x01", 2));
    std::string one = Message(30000);
    std::string enc1(EncodedSize(one.size()), '\0');
    EncodeMessage(one.data(), one.size(), &enc1[0]);
    EXPECT_EQ(enc1.substr(0, 2), std::string("\x75\x30", 2));

    char buf[8];
    // With no text the pointer may be null, and the frame is just its two zero header bytes.
    EXPECT_EQ(WriteFrame(buf, nullptr, 0, false), 2u);
    EXPECT_EQ(std::string(buf, 2), std::string("\x00\x00", 2));
    EXPECT_EQ(WriteFrame(buf, "", 0, true), 8u);
    EXPECT_EQ(std::string(buf, 8), std::string("\x00\x06<more>", 8));
}

// Makes a single frame from the body as given, adding no marker and splitting nothing, so tests
// can form frames that the splitter would not produce. The two header bytes limit the body to
// 65535 bytes.
std::string Raw(const std::string& body) {
    std::string f;
    f += static_cast<char>(body.size() >> 8);
    f += static_cast<char>(body.size() & 0xFF);
    return f + body;
}

std::string Raws(const std::vector<std::string>& bodies) {
    std::string s;
    for (const std::string& b : bodies) s += Raw(b);
    return s;
}

// Takes the real encoder's path, unlike Raw, so a long message comes out as several frames with
// markers.
std::string Encoded(const std::string& msg) {
    std::string enc(EncodedSize(msg.size()), '\0');
    EncodeMessage(msg.data(), msg.size(), &enc[0]);
    return enc;
}

// What a reader said, in order: "M:<text>" for a message, "F" for a frame
// of length 0, "E" for an empty message, "L" for too long, "N" for no memory.
using Events = std::vector<std::string>;

struct Outcome {
    Events events;
    size_t headers = 0;  // frame headers reported
    size_t diverted = 0;  // messages read in two parts
};

// Feeds the stream in the pieces that `cuts` marks and asks for everything
// after each piece; checks the reader's contract on the way. In place, each
// piece lives in a buffer of its own that is scribbled over once the reader
// has said it needs more, as a receive buffer is refilled.
// With g_divertAt set, each message's rest from that offset (or from the
// end of what is gathered, if shorter) goes elsewhere from its first
// continued frame on, and a message is what the two parts hold.
bool g_inPlace = false;
// The largest size_t, which means that no diversion is made.
constexpr size_t kNoDivert = static_cast<size_t>(-1);
size_t g_divertAt = kNoDivert;

struct Diversion {
    // The frame callback is a captureless lambda reached through a void pointer, so the reader it
    // must call back into travels in this context.
    MessageReader* reader;
    CString rest;
    bool done = false;  // for the message being gathered
};

// The cuts must be ascending offsets into s; one more round after the last cut feeds what remains.
// Besides its arguments, the result depends on the globals g_inPlace and g_divertAt.
Outcome Read(const std::string& s, const std::vector<size_t>& cuts, size_t bound = kMaxMessageBytes) {
    MessageReader reader(bound);
    Outcome run;
    reader.OnFrameHeader([](void* ctx, size_t) { ++*static_cast<size_t*>(ctx); }, &run.headers);
    Diversion diversion{&reader, CString()};
    if (g_divertAt != kNoDivert)
        reader.OnFrame(
            [](void* ctx, const char*, size_t, bool more) {
                Diversion& d = *static_cast<Diversion*>(ctx);
                // DivertRest is called once per message, at its first continued frame, and done
                // blocks further calls. The frame without a marker ends the message and clears
                // done, so the next one can be diverted again. A message of a single frame is
                // never diverted.
                if (more && !d.done) d.reader->DivertRest(g_divertAt, &d.rest, 64);
                d.done = d.done || more;
                if (!more) d.done = false;
            },
            &diversion);
    size_t from = 0;
    std::string piece;
    for (size_t k = 0; k <= cuts.size(); ++k) {
        const size_t to = k < cuts.size() ? cuts[k] : s.size();
        if (g_inPlace) {
            piece.assign(s, from, to - from);
            // The reader works directly on piece here, so the string must not change until Next
            // has returned kNeedMore.
            reader.FeedInPlace(piece.data(), piece.size());
        } else {
            reader.Feed(s.data() + from, to - from);
        }
        from = to;
        struct Scribble {
            std::string& p;
            // Runs when the round ends, after the inner loop has stopped on kNeedMore. If the
            // reader still pointed into the old piece, later events would contain '#'. In copying
            // mode piece is empty and nothing happens.
            ~Scribble() { std::fill(p.begin(), p.end(), '#'); }
        } scribble{piece};
        for (;;) {
            MessageReader::Result r = reader.Next();
            if (r == MessageReader::kNeedMore) {
                // Needing more while wanting zero bytes would leave a caller that reads Wanted()
                // bytes waiting forever.
                EXPECT_GE(reader.Wanted(), 1u);
                break;
            }
            if (r == MessageReader::kMessage) {
                const CString& m = reader.Message();
                EXPECT_EQ(m.GetString()[m.GetLength()], '\0');
                // The text is copied out before the next call to Next, which may release the
                // message's storage.
                std::string text(m.GetString(), static_cast<size_t>(m.GetLength()));
                if (reader.Diverted()) {
                    // The reader's own part stops at the diversion offset, or earlier if less had
                    // been gathered by then.
                    EXPECT_LE(static_cast<size_t>(m.GetLength()), g_divertAt);
                    ++run.diverted;
                }
                if (reader.Diverted()) text.append(diversion.rest.GetString(), static_cast<size_t>(diversion.rest.GetLength()));
                run.events.push_back("M:" + text);
                continue;
            }
            run.events.push_back(r == MessageReader::kEmptyFrame     ? "F"
                                 : r == MessageReader::kEmptyMessage ? "E"
                                 : r == MessageReader::kTooLong      ? "L"
                                                                     : "N");
            // Both errors are final: further calls would return the same result and the loop would
            // not end. The other events let the reader go on to the next frame.
            if (r == MessageReader::kTooLong || r == MessageReader::kNoMemory) return run;
        }
    }
    EXPECT_FALSE(reader.InFrame()) << "stream ended inside a frame";
    return run;
}

Events ReadWhole(const std::string& s, size_t bound = kMaxMessageBytes) { return Read(s, {}, bound).events; }

class MessageReaderCuts : public ::testing::TestWithParam<bool> {
protected:
    // The parameter reaches Read through the global, so each test in this suite runs once with
    // Feed and once with FeedInPlace.
    void SetUp() override { g_inPlace = GetParam(); }
    // Put back to false because tests outside this suite use Read as well and expect the copying
    // mode.
    void TearDown() override { g_inPlace = false; }
};
INSTANTIATE_TEST_SUITE_P(CopiedAndInPlace, MessageReaderCuts, ::testing::Values(false, true));

TEST_P(MessageReaderCuts, SmallStreamCutAtEveryOffset) {
    const std::vector<std::string> bodies = {
        "a", "", "ab<more>", "", "c", Message(255), "x<mo<more>", "re>", "<more>", "y",
        std::string("p\0q<more>", 9), std::string("\0z", 2), Message(300), "<MORE>", "",
    };
    const std::string s = Raws(bodies);
    // 300 is 1 * 256 + 44, so both header bytes are nonzero and a cut between them would expose a
    // reader that mishandles a half-read header.
    ASSERT_EQ(Raw(Message(300)).substr(0, 2), std::string("\x01\x2c", 2));
    // Fifteen frames give eleven events. "x<mo" and "re>" join to "x<more>", whose marker is
    // dropped, the lone "<more>" adds nothing, and "y" ends the message as "xy". In "p\0q<more>"
    // the NUL removes the marker too, so the message ends at "p".
    const Events want = {"M:a", "F", "F", "M:abc", "M:" + Message(255), "M:xy", "M:p", "E",
                         "M:" + Message(300), "M:<MORE>", "F"};

    EXPECT_EQ(ReadWhole(s), want);
    // Both ends are included, so one run begins and another finishes with an empty piece.
    for (size_t cut = 0; cut <= s.size(); ++cut) {
        Outcome run = Read(s, {cut});
        ASSERT_EQ(run.events, want) << cut;
        // A header must be reported once, even if the cut falls inside it or its body arrives in
        // two parts.
        EXPECT_EQ(run.headers, bodies.size()) << cut;
    }
    // When b equals a, an empty piece is fed in the middle of the stream.
    for (size_t a = 0; a <= s.size(); a += 7)
        for (size_t b = a; b <= s.size(); b += 13) ASSERT_EQ(Read(s, {a, b}).events, want) << a << "," << b;
    std::vector<size_t> every;
    for (size_t i = 1; i < s.size(); ++i) every.push_back(i);
    Outcome bytewise = Read(s, every);
    EXPECT_EQ(bytewise.events, want);
    EXPECT_EQ(bytewise.headers, bodies.size());
}

TEST_P(MessageReaderCuts, LongStreamCuts) {
    const std::string m1 = Message(75000), m2 = Message(30001), m3 = "z";
    // Six frames in all: three for 75000 bytes, two for 30001 and one for the last.
    const std::string s = Encoded(m1) + Encoded(m2) + Encoded(m3);
    const Events want = {"M:" + m1, "M:" + m2, "M:z"};
    // Every offset near a frame boundary, and a stride through the bodies.
    std::vector<size_t> cuts;
    std::vector<size_t> starts;  // of each frame
    for (size_t at = 0; at < s.size();) {
        starts.push_back(at);
        // Steps from header to header by the lengths in the stream itself, so the boundaries don't
        // depend on the splitter's own account of them.
        at += kHeaderSize + ((static_cast<unsigned char>(s[at]) << 8) | static_cast<unsigned char>(s[at + 1]));
    }
    for (size_t at : starts)
        for (size_t d = 0; d < 5; ++d)
            if (at + d >= 2) cuts.push_back(at + d - 2);
    for (size_t c = 0; c < s.size(); c += 997) cuts.push_back(c);
    for (size_t c : cuts) ASSERT_EQ(Read(s, {std::min(c, s.size())}).events, want) << c;
    g_divertAt = 20;  // as a receiver who read the message's beginning
    for (size_t c : cuts) {
        Outcome run = Read(s, {std::min(c, s.size())});
        ASSERT_EQ(run.events, want) << c << " diverted";
        // Only the first two messages have a continued frame; "z" fits in one and is read whole.
        ASSERT_EQ(run.diverted, 2u) << c;
    }
    g_divertAt = kNoDivert;

    std::vector<size_t> every;
    for (size_t i = 1; i < s.size(); ++i) every.push_back(i);
    EXPECT_EQ(Read(s, every).events, want);
}

// Frame bodies in, events out, under a bound.
struct RuleCase {
    const char* what;
    std::vector<std::string> bodies;
    Events events;
    size_t bound = kMaxMessageBytes;
};

TEST(MessageReader, ReassemblyRule) {
    const RuleCase cases[] = {
        {"plain", {"abc"}, {"M:abc"}},
        {"continued", {"ab<more>", "cd"}, {"M:abcd"}},
        {"marker split across frames", {"abc<mo<more>", "re>", "d"}, {"M:abcd"}},
        {"frame of exactly the marker", {"ab<more>", "<more>", "c"}, {"M:abc"}},
        {"marker alone then the end", {"<more>", "x"}, {"M:x"}},
        {"capitals are text", {"ab<MORE>"}, {"M:ab<MORE>"}},
        {"near misses are text", {"<more", "more>", "<more> "}, {"M:<more", "M:more>", "M:<more> "}},
        {"NUL drops the rest, marker included", {std::string("ab\0cd<more>", 11), "x"}, {"M:ab", "M:x"}},
        {"own text ending in the marker joins the next", {"hi<more>", "there"}, {"M:hithere"}},
        {"short frame completes a marker", {"ab<m<more>", "ore>", "z"}, {"M:abz"}},
        // The two ends of a link by the frame rules; the reader goes on after both.
        {"frame of length 0", {"", "a"}, {"F", "M:a"}},
        {"frame of length 0 keeps the gathered text", {"ab<more>", "", "c"}, {"F", "M:abc"}},
        {"text cut to nothing by a NUL", {std::string("\0abc", 4), "a"}, {"E", "M:a"}},
        {"marker and then nothing", {"<more>", std::string("\0", 1)}, {"E"}},
    };
    // Diverting must not change any event. 0 sends the whole text elsewhere once a frame is
    // continued, 1 and 3 fall inside some of the texts, and 100 is beyond all of them, so the
    // diversion starts at the end of what was gathered.
    for (size_t at : {kNoDivert, size_t{0}, size_t{1}, size_t{3}, size_t{100}}) {
        g_divertAt = at;
        for (const RuleCase& c : cases) EXPECT_EQ(ReadWhole(Raws(c.bodies)), c.events) << c.what << " diverted at " << at;
    }
    g_divertAt = kNoDivert;
}

TEST(MessageReader, BoundOnBothSides) {
    const std::string ten = "0123456789";
    // What counts is the text gathered so far, without the marker of the current frame. "abc<mo"
    // is 6 bytes and passes a bound of 6, though the finished message "abcd" is shorter; under a
    // bound of 5 it fails before "re>" can shrink it.
    const RuleCase cases[] = {
        {"one frame at the bound", {ten}, {"M:" + ten}, 10},
        {"one frame past it", {ten + "x"}, {"L"}, 10},
        {"continued, at the bound once the marker is gone", {"01234<more>", "56789"}, {"M:" + ten}, 10},
        {"continued, past it", {"01234<more>", "56789x"}, {"L"}, 10},
        {"the marker does not count", {ten + "<more>", "x"}, {"L"}, 10},
        {"a continued piece past it ends before the message does", {ten + "x<more>", "y"}, {"L"}, 10},
        {"a marker completed later: the text before it counts", {"abc<mo<more>", "re>", "d"}, {"M:abcd"}, 6},
        {"a marker completed later, one short", {"abc<mo<more>", "re>", "d"}, {"L"}, 5},
        {"bytes behind a NUL do not count", {ten + std::string("\0xyz", 4)}, {"M:" + ten}, 10},
        {"messages before the long one are whole", {"ok", ten + "x", "never"}, {"M:ok", "L"}, 10},
    };
    for (size_t at : {kNoDivert, size_t{0}, size_t{2}, size_t{100}}) {
        g_divertAt = at;
        for (const RuleCase& c : cases)
            EXPECT_EQ(ReadWhole(Raws(c.bodies), c.bound), c.events) << c.what << " diverted at " << at;
    }
    g_divertAt = kNoDivert;

    // The shared bound: a message of exactly 64 MiB passes, one byte more does not.
    const std::string big = Message(kMaxMessageBytes);
    EXPECT_EQ(ReadWhole(Encoded(big)).size(), 1u);
    // The extra byte is in the last frame, so the reader refuses only after it has gathered the
    // full 64 MiB.
    EXPECT_EQ(ReadWhole(Encoded(big + "x")), Events{"L"});
}

TEST(MessageReader, ErrorsAreSticky) {
    // With a bound of 4, "ab" passes and the 5 bytes of "abcde" do not.
    MessageReader reader(4);
    const std::string s = Raws({"ab", "abcde", "ab"});
    // Feed takes the bytes without judging message lengths; the overlong one is reported by Next
    // when its turn comes.
    ASSERT_TRUE(reader.Feed(s.data(), s.size()));
    ASSERT_EQ(reader.Next(), MessageReader::kMessage);
    EXPECT_EQ(reader.Next(), MessageReader::kTooLong);
    EXPECT_EQ(reader.Next(), MessageReader::kTooLong);  // the good frame behind it is never read
    // Once the error has been reported, Feed refuses new bytes and Next keeps its answer.
    EXPECT_FALSE(reader.Feed(s.data(), s.size()));
    EXPECT_EQ(reader.Next(), MessageReader::kTooLong);

    // An allocator that always returns null, so the first Feed that needs a buffer fails and the
    // reader turns to kNoMemory.
    MessageReader broke(16, {[](size_t) -> void* { return nullptr; }, [](void*) {}});
    EXPECT_FALSE(broke.Feed(s.data(), s.size()));
    EXPECT_EQ(broke.Next(), MessageReader::kNoMemory);
    // A complete frame of three bytes, length 1 and the text "a". It is refused too, so the
    // failure doesn't depend on how much is fed.
    EXPECT_FALSE(broke.Feed("\0\1a", 3));
    EXPECT_EQ(broke.Next(), MessageReader::kNoMemory);
}

// The reader keeps its buffer: neither many small messages nor the frames
// of a large one take a new buffer each.
size_t g_allocs = 0;
TEST(MessageReader, ReusesItsBuffer) {
    // The count is kept in a global because the lambda captures nothing.
    const MessageReader::Memory counting{[](size_t n) { ++g_allocs; return std::malloc(n); }, std::free};
    std::string small;
    for (int i = 0; i < 2000; ++i) small += Encoded("message " + std::to_string(i));
    const std::string large = Encoded(Message(3u << 20));
    for (const std::string* s : std::vector<const std::string*>{&small, &large}) {
        MessageReader reader(kMaxMessageBytes, counting);
        // Reset after the reader is constructed, so only allocations made while reading are
        // counted.
        g_allocs = 0;
        size_t messages = 0;
        // Steps of 1000 bytes are far below a full frame of 30008, so the large message needs
        // about 31 feeds per frame and the buffer is tested while partly filled.
        for (size_t off = 0; off < s->size(); off += 1000) {
            // The messages are drained after each feed; otherwise unread input would pile up and
            // the buffer would have to grow for that reason.
            reader.Feed(s->data() + off, std::min<size_t>(1000, s->size() - off));
            while (reader.Next() == MessageReader::kMessage) ++messages;
        }
        EXPECT_EQ(messages, s == &small ? 2000u : 1u);
        EXPECT_LE(g_allocs, 8u);  // growing once to about a frame's size, then never again
    }
}

// A message's text storage serves the next message only while it is short:
// a long one's is released once the next event is asked for, so an idle
// connection does not hold it.
TEST(MessageReader, KeepsTheTextStorageOfShortMessagesOnly) {
    struct Case {
        size_t length;
        bool kept;
    };
    // The lengths are 102400 and 1048576 bytes, one on each side of the size up to which the
    // storage is kept.
    for (const Case& c : {Case{100u << 10, true}, Case{1u << 20, false}}) {
        MessageReader reader(kMaxMessageBytes);
        const std::string first = Encoded(Message(c.length));
        reader.Feed(first.data(), first.size());
        ASSERT_EQ(reader.Next(), MessageReader::kMessage);
        // Taken while the message is still current. The next call to Next is what decides between
        // keeping and releasing the storage, so the order of these steps matters.
        const int held = reader.Message().GetAllocLength();
        EXPECT_GE(held, static_cast<int>(c.length));
        EXPECT_EQ(reader.Next(), MessageReader::kNeedMore);
        EXPECT_EQ(reader.Message().GetAllocLength(), c.kept ? held : 0) << c.length;
        // A short message afterwards shows that the reader works on from either state, with
        // storage kept or released.
        const std::string next = Encoded("short");
        reader.Feed(next.data(), next.size());
        ASSERT_EQ(reader.Next(), MessageReader::kMessage);
        EXPECT_EQ(std::string(reader.Message().GetString()), "short");
    }
}

TEST(MessageReader, WantedCountsTheFrameStillMissing) {
    MessageReader reader(kMaxMessageBytes);
    const std::string s = Raw(Message(300));
    EXPECT_FALSE(reader.InFrame());
    // Between frames the length is still unknown, so the reader asks for a single byte.
    EXPECT_EQ(reader.Wanted(), 1u);
    reader.Feed(s.data(), 1);
    EXPECT_TRUE(reader.InFrame());
    // One header byte is in, and the one wanted is the other header byte; the body can't be
    // counted before it arrives.
    EXPECT_EQ(reader.Wanted(), 1u);
    reader.Feed(s.data() + 1, 101);
    EXPECT_EQ(reader.Next(), MessageReader::kNeedMore);
    // The 101 bytes were the second header byte and 100 of the body, so 200 of 300 are missing.
    EXPECT_EQ(reader.Wanted(), 200u);
    reader.Feed(s.data() + 102, 200);
    // The frame is complete but has not been taken yet, so nothing more is wanted. InFrame turns
    // false once Next has handed the message out.
    EXPECT_EQ(reader.Wanted(), 0u);
    EXPECT_EQ(reader.Next(), MessageReader::kMessage);
    EXPECT_FALSE(reader.InFrame());
}

TEST(Frames, EndToEnd) {
    // Lengths just below, at and just above the piece size, plus multi-frame ones. Length 0 is
    // left out because its single empty frame is reported as "F" and not as a message.
    for (size_t len : {size_t{1}, size_t{29999}, kPieceSize, kPieceSize + 1, size_t{60000}, size_t{75000},
                       size_t{3} << 20}) {
        const std::string msg = Message(len);
        EXPECT_EQ(ReadWhole(Encoded(msg)), Events{"M:" + msg}) << len;
    }
}

}  // namespace
