// The log's lines as they reach a file, and where they go.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "Log.h"
#include "UnitSupport.h"

namespace {

std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

TEST(Log, FileLinesAreStampedAndAppended) {
    lsrvunit::ScratchDir dir;
    const std::string path = dir.Path() + "/made/on/the/way/lserver.log";
    std::string error;
    {
        lsrv::Log log;
        EXPECT_FALSE(log.Open(path, false, &error)) << "no folders without makeDirs";
        EXPECT_EQ(error.find("cannot open " + path + ": "), 0u) << error;
        ASSERT_TRUE(log.Open(path, true, &error)) << error;
        log.Line("conn %llu connected from %s", 7ull, "127.0.0.1:5000");
        log.Line("%s", std::string(2000, 'x').c_str());  // cut, still one line
    }
    {
        lsrv::Log again;
        ASSERT_TRUE(again.Open(path, true, &error));
        again.Line("second");
    }
    const std::string pid = std::to_string(getpid());
    const std::string stamp = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z lserver\[)" + pid + R"(\] )";
    const std::regex lines(stamp + "conn 7 connected from 127\\.0\\.0\\.1:5000\n" + stamp + "x{1023}\n" + stamp +
                           "second\n");
    const std::string text = Read(path);
    EXPECT_TRUE(std::regex_match(text, lines)) << text;
    struct stat st{};
    ASSERT_EQ(stat((dir.Path() + "/made").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << "the folders it makes are private";
}

TEST(Log, ASinkGetsTheTextAlone) {
    lsrvunit::CaptureSink sink;
    lsrv::Log log(sink);
    log.Line("a %d b", 1);
    log.Line("%s", "");
    EXPECT_EQ(sink.lines, (std::vector<std::string>{"a 1 b", ""}));
}

// No text can end a line or pass a control byte to whoever reads the log.
TEST(Log, TextsAreEscaped) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain text", "plain text"},
        {"a\nb", "a\\nb"},
        {"cr\r tab\t", "cr\\r tab\\t"},
        {"\x1b[2J", "\\x1b[2J"},
        {"\x01\x1f", "\\x01\\x1f"},
        {"del\x7f", "del\\x7f"},
        {"back\\slash", "back\\\\slash"},
        {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},  // UTF-8 stays
        {"\xe2\x82\xac \xe2\x80\x8f", "\xe2\x82\xac \xe2\x80\x8f"},  // a continuation byte of 0x82; a mark
        // What a terminal acts on: C1 controls, as a lone byte (CSI read as
        // Latin-1) or in UTF-8, and the bidirectional overrides.
        {"a\x9b" "2J", "a\\x9b" "2J"},
        {"\x80\x9f\xa0", "\\x80\\x9f\xa0"},
        {"\xc2\x9b" "2J", "\\xc2\\x9b" "2J"},
        {"abc\xe2\x80\xae" "cba", "abc\\xe2\\x80\\xae" "cba"},
        {"\xe2\x80\xaa\xe2\x81\xa6\xe2\x81\xa9", "\\xe2\\x80\\xaa\\xe2\\x81\\xa6\\xe2\\x81\\xa9"},
    };
    for (auto& c : cases) {
        lsrvunit::CaptureSink sink;
        lsrv::Log log(sink);
        log.Line("text %.*s", static_cast<int>(c.in.size()), c.in.data());
        ASSERT_EQ(sink.lines.size(), 1u);
        EXPECT_EQ(sink.lines[0], "text " + c.out);
    }
    // Cut to the line's bound without splitting an escape.
    EXPECT_EQ(lsrv::EscapeLogText("ab\x1b", 3, 4), "ab");
    EXPECT_EQ(lsrv::EscapeLogText("ab\x1b", 3, 6), "ab\\x1b");
}

TEST(Log, RepeatedFaultsAreSummarised) {
    lsrvunit::CaptureSink sink;
    lsrv::Log log(sink);
    auto now = lsrv::Log::Clock::now();
    log.SetClock([&] { return now; });
    for (int i = 0; i < 1000; ++i) log.Fault(12, "frames of length 0", "conn 12 dropped a frame of length 0");
    log.Fault(12, "empty messages", "conn 12 dropped an empty message");
    EXPECT_EQ(log.Fault(7, "empty messages", "conn 7 dropped an empty message"), 1u) << "counted per connection";
    EXPECT_EQ(log.FaultsOf(12), 1001u);
    EXPECT_EQ(sink.lines, (std::vector<std::string>{"conn 12 dropped a frame of length 0",
                                                    "conn 12 dropped an empty message",
                                                    "conn 7 dropped an empty message"}));
    sink.lines.clear();
    log.Tick();
    EXPECT_TRUE(sink.lines.empty()) << "not within the 10 s";
    now += std::chrono::milliseconds(10100);
    log.Tick();
    EXPECT_EQ(sink.lines, std::vector<std::string>{"conn 12 dropped 999 more frames of length 0"});

    // A flood that goes on: one summary per 10 s, and the rest when the connection ends.
    sink.lines.clear();
    for (int i = 0; i < 5; ++i) log.Fault(12, "frames of length 0", "conn 12 dropped a frame of length 0");
    now += std::chrono::milliseconds(10100);
    log.Tick();
    for (int i = 0; i < 3; ++i) log.Fault(12, "frames of length 0", "conn 12 dropped a frame of length 0");
    log.EndConn(12);
    EXPECT_EQ(sink.lines, (std::vector<std::string>{"conn 12 dropped 5 more frames of length 0",
                                                    "conn 12 dropped 3 more frames of length 0"}));
    EXPECT_EQ(log.FaultsOf(12), 0u);

    // Quiet for 10 s: the next fault is a line of its own again.
    sink.lines.clear();
    now += std::chrono::seconds(11);
    log.Tick();
    log.Fault(7, "empty messages", "conn 7 dropped an empty message");
    EXPECT_EQ(sink.lines, std::vector<std::string>{"conn 7 dropped an empty message"});
}

// The fault limit is exact: a connection's faults stop counting there,
// and its reader is told to stop.
TEST(Log, TheFaultLimitIsExact) {
    lsrvunit::CaptureSink sink;
    lsrv::Log log(sink);
    log.SetFaultLimit(1000);
    for (int i = 0; i < 20000; ++i) log.Fault(3, "frames of length 0", "conn 3 dropped a frame of length 0");
    EXPECT_EQ(log.FaultsOf(3), 1000u);
    EXPECT_TRUE(log.FaultLimitReached(3));
    EXPECT_FALSE(log.FaultLimitReached(4));
    log.EndConn(3);
    EXPECT_EQ(sink.lines.back(), "conn 3 dropped 999 more frames of length 0");
}

// Any line repeated in a flood (connections churned, publications
// dropped) is summarised per kind and source per 10 s.
TEST(Log, FloodsOfLinesAreSummarisedPerKindAndSource) {
    lsrvunit::CaptureSink sink;
    lsrv::Log log(sink);
    auto now = lsrv::Log::Clock::now();
    log.SetClock([&] { return now; });
    const unsigned kBurst = lsrv::Log::kBurstLines;
    for (int i = 0; i < 100000; ++i) {
        log.Line("conn %d connected from 127.0.0.1:%d", i, 40000 + i % 20000);
        log.Line("broker %s: dropped a message that is not a notification of ours (%d bytes)", "mqtt://a:1883", i);
    }
    // Another source of the same kind has its own lines.
    log.Line("broker %s: dropped a message that is not a notification of ours (%d bytes)", "mqtt://b:1883", 5);
    // Attacker-chosen texts in one kind share one count past a few sources.
    for (int i = 0; i < 1000; ++i) log.Line("conn 1 dropped a message: state word \"%c%c\" names no state", 'a' + i % 26, 'a' + i / 26);
    EXPECT_EQ(sink.Count("connected from"), kBurst);
    EXPECT_EQ(sink.Count("mqtt://a:1883: dropped"), kBurst);
    EXPECT_EQ(sink.Count("mqtt://b:1883: dropped"), 1u);
    EXPECT_EQ(sink.Count("names no state"), lsrv::Log::kSourcesPerKindForTests + kBurst);
    const size_t lines = sink.lines.size();
    now += std::chrono::seconds(10);
    log.Tick();
    EXPECT_TRUE(sink.Has(std::to_string(100000 - kBurst) + " more line(s) like \"conn # connected from #.#.#.#:#\" in 10 s"))
        << sink.All().substr(sink.All().size() - 2000);
    EXPECT_TRUE(sink.Has(std::to_string(100000 - kBurst) + " more line(s) like \"broker mqtt://a:#: dropped"));
    EXPECT_LE(sink.lines.size(), lines + 12);
    size_t bytes = 0;
    for (auto& l : sink.lines) bytes += l.size() + 40;  // and a stamp each
    EXPECT_LT(bytes, 100000u);
    // While verbose, nothing is summarised.
    sink.lines.clear();
    log.SetVerbose(true);
    for (int i = 0; i < 100; ++i) log.Line("conn %d connected from 127.0.0.1:%d", i, 1);
    EXPECT_EQ(sink.lines.size(), 100u);
}

// Lines are kept back until a flush, then written whole; a flush that would
// take the file past the rotation size first makes it FILE.1.
TEST(Log, FileIsBufferedAndRotates) {
    lsrvunit::ScratchDir dir;
    const std::string path = dir.Path() + "/lserver.log";
    std::string error;
    lsrv::Log log;
    ASSERT_TRUE(log.Open(path, false, &error)) << error;
    log.SetRotate(4096);
    log.SetVerbose(true);  // 60 lines of one kind: not summarised
    log.Line("first");
    EXPECT_EQ(Read(path), "") << "kept back";
    log.Flush();
    EXPECT_NE(Read(path).find("] first\n"), std::string::npos);
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 20; ++i) log.Line("round %d line %d %s", round, i, std::string(60, 'r').c_str());
        log.Flush();
    }
    const std::string now = Read(path), old = Read(path + ".1");
    EXPECT_LE(now.size(), 4096u);
    EXPECT_LE(old.size(), 4096u);
    EXPECT_NE(now.find("round 2 line 19"), std::string::npos);
    EXPECT_NE(old.find("round 1 line 0 "), std::string::npos) << "one old file kept";
    EXPECT_EQ(old.find("first"), std::string::npos) << "older ones are gone";
    EXPECT_EQ(now.back(), '\n');
}
