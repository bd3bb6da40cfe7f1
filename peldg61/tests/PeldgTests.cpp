// Tests of the diagnostics library. The environment is read once per
// process, so its cases run this binary again as a child with the
// environment set (see ChildMain).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "peldg61/Peldg.h"

#if defined(_WIN32)
#include <process.h>
#include <windows.h>
#else
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
// POSIX leaves the declaration of environ to the program; StartChild walks it to build the child's
// environment.
extern char** environ;
#endif

namespace {

// Set in main before the tests run. StartChild uses it both as the program to start and as the
// child's argv[0]. Child mode returns from main before it is set.
std::string g_selfPath;

// ---------------------------------------------------------------- sink

struct Line {
    int nKind;
    // Keeps a null unit apart from an empty one, since strUnit is "" for both.
    bool bUnitNull;
    std::string strUnit;
    int nLine;
    std::string strText;
};

// Deliberately unsynchronised: the library must serialise sink calls, and
// TSan reports it if it does not.
struct Capture {
    std::vector<Line> lines;
    // Calls now inside CaptureSink: 0 or 1 as long as the library serialises them.
    int nInside = 0;
    bool bOverlap = false;
};

// Copies the strings, so the tests can compare them after the call has returned. The
// post-increment yields the count before this call: 0 when alone, 1 when another call has not yet
// reached the decrement, which marks an overlap. A null text is stored as "(null)", so a test that
// expects "" also proves that the library passed a real string.
void CaptureSink(void* pContext, int nKind, const char* pszUnit, int nLine, const char* pszText) {
    auto* c = static_cast<Capture*>(pContext);
    if (c->nInside++ != 0)
        c->bOverlap = true;
    c->lines.push_back({nKind, pszUnit == nullptr, pszUnit ? pszUnit : "", nLine, pszText ? pszText : "(null)"});
    --c->nInside;
}

// Installs a capture for each test and takes it out again. The sink must go before m_capture is
// destroyed, because the library has been given its address, and the categories are reset so that
// no setting leaks into the next test.
class PeldgSinkTest : public ::testing::Test {
protected:
    void SetUp() override { PeldgSetSink(CaptureSink, &m_capture); }
    void TearDown() override {
        PeldgSetSink(nullptr, nullptr);
        PeldgSetDumping(nullptr);
    }
    Capture m_capture;
};

// A variable that is set but empty counts as unset, the same rule OffWithoutAUsableTrace expects
// of the library.
bool EnvironmentTraces() {
    const char* p = std::getenv("PELDG_TRACE");
    return p && *p;
}

TEST(PeldgOff, NoEnvironmentNoSinkMeansNoObject) {
    // With a trace output from the environment an object exists even without a sink, so the null
    // checks below would not hold.
    if (EnvironmentTraces())
        GTEST_SKIP() << "PELDG_TRACE is set for this run";
    EXPECT_EQ(PeldgGetDiagnostics(0), nullptr);
    EXPECT_EQ(PeldgTrace("nobody hears this"), 0);
    EXPECT_EQ(PeldgDevTrace("nor this"), 0);

    // A sink turns diagnostics on only while installed.
    Capture c;
    PeldgSetSink(CaptureSink, &c);
    EXPECT_NE(PeldgGetDiagnostics(0), nullptr);
    PeldgSetSink(nullptr, nullptr);
    EXPECT_EQ(PeldgGetDiagnostics(0), nullptr);
    EXPECT_EQ(PeldgTrace("after removal"), 0);
    // Nothing was traced while the sink was installed, so a line here could only be "after
    // removal" reaching a removed sink.
    EXPECT_TRUE(c.lines.empty());
}

TEST_F(PeldgSinkTest, ReceivesExactTextsKindsUnitsAndLines) {
    CPelDiagnostic* pDiag = PeldgGetDiagnostics(0);
    ASSERT_NE(pDiag, nullptr);
    EXPECT_EQ(PeldgGetDiagnostics(0), pDiag);  // one object per process
    // Index 0 has the object; index 1 gives null even with a sink installed.
    EXPECT_EQ(PeldgGetDiagnostics(1), nullptr);

    PeldgTrace("Connected\n");
    PeldgTrace("no newline");
    PeldgDumpFormatString(pDiag, "TarnClient", 123, "Connected\n");
    // The leading newline must arrive as it is, and without the "[dev] " prefix that the trace
    // file gets: a sink learns the origin from the kind instead.
    PeldgDevTrace("\nListen - got len[1]= 7\n");
    // Conversion specifications pass through untouched; %n would write
    // memory if anything read the text as a format.
    PeldgTrace("%s%n%d%x");
    PeldgDumpFormatString(pDiag, "U", -1, "%s%n");
    // Null pieces are tolerated; a null object means "off", so no dump.
    PeldgTrace(nullptr);
    PeldgDumpFormatString(pDiag, nullptr, 5, nullptr);
    // The ninth call, but only eight lines are expected, so a dump that got through would break
    // the size check.
    PeldgDumpFormatString(nullptr, "TarnClient", 9, "dropped");

    const std::vector<Line> expected = {
        {PELDG_KIND_TRACE, true, "", 0, "Connected\n"},
        {PELDG_KIND_TRACE, true, "", 0, "no newline"},
        {PELDG_KIND_DUMP, false, "TarnClient", 123, "Connected\n"},
        {PELDG_KIND_DEV, true, "", 0, "\nListen - got len[1]= 7\n"},
        {PELDG_KIND_TRACE, true, "", 0, "%s%n%d%x"},
        {PELDG_KIND_DUMP, false, "U", -1, "%s%n"},
        {PELDG_KIND_TRACE, true, "", 0, ""},
        {PELDG_KIND_DUMP, false, "", 5, ""},
    };
    // Fatal on purpose: the loop indexes the captured lines by the expected count.
    ASSERT_EQ(m_capture.lines.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        const Line& got = m_capture.lines[i];
        EXPECT_EQ(got.nKind, expected[i].nKind);
        EXPECT_EQ(got.bUnitNull, expected[i].bUnitNull);
        EXPECT_EQ(got.strUnit, expected[i].strUnit);
        EXPECT_EQ(got.nLine, expected[i].nLine);
        EXPECT_EQ(got.strText, expected[i].strText);
    }
}

// The rows fix the parsing rules: blanks and empty items are ignored, "all" works in either case
// and covers category 0 too, and a bad item is skipped without spoiling its neighbours ("x,12"
// still selects 12). A number must match whole, so neither "4740x" nor "-4740" selects 4740. The
// last row is the largest 32-bit value, which is all an unsigned long holds on Windows.
TEST_F(PeldgSinkTest, SetDumpingSelectsCategories) {
    struct Case {
        const char* pszSetting;
        unsigned long ulCategory;
        bool bDumped;
    };
    const Case cases[] = {
        {"4740", 4740, true},     {"4740", 4741, false},     {"4740", 0, false},
        {"1,2", 2, true},         {"1,2", 4740, false},      {" 1 , 4740 ", 4740, true},
        {"all", 4740, true},      {"ALL", 0, true},          {"3,all", 99999, true},
        {"", 4740, false},        {nullptr, 4740, false},    {"x,12", 12, true},
        {"4740x", 4740, false},   {"-4740", 4740, false},    {",,4740,", 4740, true},
        {"4294967295", 4294967295UL, true},
    };
    CPelDiagnostic* pDiag = PeldgGetDiagnostics(0);
    ASSERT_NE(pDiag, nullptr);
    for (const Case& c : cases) {
        // Each call must replace the setting before it: the "1,2" rows follow "4740", and 4740 is
        // then expected to be off.
        PeldgSetDumping(c.pszSetting);
        EXPECT_EQ(pDiag->IsDumping(c.ulCategory) != 0, c.bDumped)
            << "setting \"" << (c.pszSetting ? c.pszSetting : "(null)") << "\" category " << c.ulCategory;
    }
}

// A sink that blocks until released, to hold a call open.
struct Gate {
    // Guards both flags. The one condition variable serves both directions: the sink announces its
    // entry, the test announces the release.
    std::mutex m;
    std::condition_variable cv;
    bool bEntered = false;
    bool bReleased = false;
};

void GateSink(void* pContext, int, const char*, int, const char*) {
    auto* g = static_cast<Gate*>(pContext);
    std::unique_lock<std::mutex> lock(g->m);
    g->bEntered = true;
    g->cv.notify_all();
    // The wait gives up the mutex, which lets the test take it while this call is still open.
    // bReleased stays true, so a later call would pass straight through.
    g->cv.wait(lock, [g] { return g->bReleased; });
}

TEST(PeldgSinkSwap, InstallWaitsForRunningCallOfPreviousSink) {
    Gate gate;
    PeldgSetSink(GateSink, &gate);
    std::thread writer([] { PeldgTrace("held open"); });
    {
        std::unique_lock<std::mutex> lock(gate.m);
        // The installer may start only once the writer is known to be inside the sink; otherwise
        // there might be no running call for PeldgSetSink to wait for.
        ASSERT_TRUE(gate.cv.wait_for(lock, std::chrono::seconds(10), [&] { return gate.bEntered; }));
    }

    Capture next;
    std::atomic<bool> bInstalled{false};
    std::thread installer([&] {
        PeldgSetSink(CaptureSink, &next);
        bInstalled = true;
    });
    // Not a timing requirement: a wrong implementation would return here.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(bInstalled.load());
    {
        std::lock_guard<std::mutex> lock(gate.m);
        // Changed under the mutex, so the sink cannot test the flag, miss the notification and
        // then sleep on.
        gate.bReleased = true;
    }
    gate.cv.notify_all();
    installer.join();
    writer.join();
    EXPECT_TRUE(bInstalled.load());

    PeldgTrace("to the new sink");
    PeldgSetSink(nullptr, nullptr);
    // Exactly one line: "held open" belonged to the gate, although the new sink was being
    // installed while it ran.
    ASSERT_EQ(next.lines.size(), 1u);
    EXPECT_EQ(next.lines[0].strText, "to the new sink");
}

struct Reentrant {
    Capture capture;
    bool bRemoveSelf = false;
};

// Records first, then traces again. If the inner trace were delivered it would add lines to the
// same capture, which the test's count of two rules out.
void ReentrantSink(void* pContext, int nKind, const char* pszUnit, int nLine, const char* pszText) {
    auto* r = static_cast<Reentrant*>(pContext);
    CaptureSink(&r->capture, nKind, pszUnit, nLine, pszText);
    PeldgTrace("from inside the sink");  // must neither deadlock nor recurse
    if (r->bRemoveSelf)
        PeldgSetSink(nullptr, nullptr);
}

TEST(PeldgSinkSwap, SinkMayTraceAndRemoveItself) {
    Reentrant r;
    PeldgSetSink(ReentrantSink, &r);
    PeldgTrace("one");
    // From here the sink calls PeldgSetSink within its own call. The library must wait for other
    // threads' calls, as the test above shows, but waiting for this one would never end.
    r.bRemoveSelf = true;
    PeldgTrace("two");
    PeldgTrace("three");  // the sink is gone
    PeldgSetSink(nullptr, nullptr);
    ASSERT_EQ(r.capture.lines.size(), 2u);
    EXPECT_EQ(r.capture.lines[0].strText, "one");
    EXPECT_EQ(r.capture.lines[1].strText, "two");
}

TEST(PeldgConcurrency, EightWritersThroughSwappedSinksLoseAndTearNothing) {
    constexpr int kThreads = 8;
    constexpr int kLines = 2000;
    Capture a, b;
    PeldgSetSink(CaptureSink, &a);

    std::atomic<int> nDone{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is copied because the loop goes on changing it; nDone is shared and outlives the
        // threads, which are joined below.
        threads.emplace_back([t, &nDone] {
            CPelDiagnostic* pDiag = PeldgGetDiagnostics(0);
            for (int i = 0; i < kLines; ++i) {
                const std::string text = "writer " + std::to_string(t) + " line " + std::to_string(i) + " " +
                                         std::string(static_cast<size_t>(i % 50), 'x') + "\n";
                // Every third line goes out as a dump with the writer's number as its line number,
                // which lets the check below match kind and number against the text.
                if (i % 3 == 0)
                    PeldgDumpFormatString(pDiag, "Unit", t, text.c_str());
                else
                    PeldgTrace(text.c_str());
                // The answer is unused; the call is there to read the categories while the main
                // thread replaces them.
                if (pDiag)
                    pDiag->IsDumping(4740);
            }
            // Counted after the last line, so the swapping goes on until every writer has
            // finished.
            ++nDone;
        });
    }
    // Swap between two sinks (never none) and change the categories while
    // the writers run.
    int nSwaps = 0;
    while (nDone.load() < kThreads) {
        // The first pass installs b, as a is already in place. nSwaps has gone up by one before
        // the next line reads it, so b is paired with "4740" and a with "all".
        PeldgSetSink(CaptureSink, (nSwaps++ % 2) ? &a : &b);
        PeldgSetDumping((nSwaps % 2) ? "4740" : "all");
        std::this_thread::yield();
    }
    for (auto& th : threads)
        th.join();
    // Both captures are read below and die with this function, so the sink is removed first.
    PeldgSetSink(nullptr, nullptr);
    PeldgSetDumping(nullptr);

    EXPECT_FALSE(a.bOverlap);
    EXPECT_FALSE(b.bOverlap);
    // Writer number to the line numbers seen, gathered over both captures: a line may be in
    // either, but only once in total.
    std::map<int, std::set<int>> seen;
    const std::regex re(R"(writer (\d+) line (\d+) (x*)\n)");
    for (const Capture* c : {&a, &b}) {
        for (const Line& l : c->lines) {
            std::smatch m;
            ASSERT_TRUE(std::regex_match(l.strText, m, re)) << l.strText;
            const int t = std::stoi(m[1]), i = std::stoi(m[2]);
            EXPECT_EQ(m[3].str().size(), static_cast<size_t>(i % 50));
            EXPECT_EQ(l.nKind, i % 3 == 0 ? PELDG_KIND_DUMP : PELDG_KIND_TRACE);
            if (l.nKind == PELDG_KIND_DUMP) {
                EXPECT_EQ(l.nLine, t);
            }
            EXPECT_TRUE(seen[t].insert(i).second) << "duplicate " << l.strText;
        }
    }
    ASSERT_EQ(seen.size(), static_cast<size_t>(kThreads));
    // With no duplicates above, 2000 distinct numbers for each of the 8 writers means that none of
    // the 16000 lines was lost.
    for (auto& entry : seen)
        EXPECT_EQ(entry.second.size(), static_cast<size_t>(kLines)) << "writer " << entry.first;
}

// ---------------------------------------------------------------- child

// Starts this binary with the given arguments and PELDG_* variables (any
// inherited ones removed). Returns a handle for WaitChild (-1 on failure)
// and the child's process id.
long StartChild(const std::vector<std::string>& args, const std::vector<std::string>& vars,
                long* pPid = nullptr) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e)
        if (std::strncmp(*e, "PELDG_", 6) != 0)
            env.emplace_back(*e);
    env.insert(env.end(), vars.begin(), vars.end());
    // The pointers are taken only once env is complete, because a growing vector may move its
    // strings. The spawn calls need a null pointer at the end of this array and of argv.
    std::vector<char*> envp;
    for (auto& s : env)
        envp.push_back(&s[0]);
    envp.push_back(nullptr);
    // The path fills argv[0], which puts "--peldg-child" at argv[1], where main looks for it.
    std::vector<std::string> argStore{g_selfPath};
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argStore)
        argv.push_back(&s[0]);
    argv.push_back(nullptr);
#if defined(_WIN32)
    // Arguments here never hold spaces, so no quoting is needed.
    const intptr_t h = _spawnve(_P_NOWAIT, g_selfPath.c_str(), argv.data(), envp.data());
    // _spawnve returns a process handle, so the id that the trace lines are compared with must be
    // asked for separately.
    if (pPid)
        *pPid = h == -1 ? -1 : static_cast<long>(GetProcessId(reinterpret_cast<HANDLE>(h)));
    return static_cast<long>(h);
#else
    pid_t pid = 0;
    // posix_spawn returns the error number itself, so anything but 0 is a failure. Here the
    // process id also serves as the handle.
    if (posix_spawn(&pid, g_selfPath.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0)
        return -1;
    if (pPid)
        *pPid = static_cast<long>(pid);
    return static_cast<long>(pid);
#endif
}

// The child's exit code, or -1.
int WaitChild(long h) {
    // Passes on a failed start. Handed to waitpid, -1 would mean any child.
    if (h == -1)
        return -1;
#if defined(_WIN32)
    int status = 0;
    if (_cwait(&status, static_cast<intptr_t>(h), 0) == -1)
        return -1;
    return status;
#else
    int status = 0;
    // A child ended by a signal has no exit code and gives -1 as well, which no test takes for
    // success.
    if (waitpid(static_cast<pid_t>(h), &status, 0) != static_cast<pid_t>(h) || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
#endif
}

int RunChild(const std::vector<std::string>& args, const std::vector<std::string>& vars) {
    return WaitChild(StartChild(args, vars));
}

std::string TempPath(const char* pszTag) {
    const char* dir = std::getenv("TMPDIR");
    std::string base = dir && *dir ? dir : "/tmp";
#if defined(_WIN32)
    base = ".";
#endif
    // With the process id this keeps names apart between calls and between test runs going on at
    // once, as in /tmp/peldg61_trace_1234_0.log.
    static std::atomic<int> n{0};
    return base + "/peldg61_" + pszTag + "_" + std::to_string(static_cast<long>(
#if defined(_WIN32)
                                                   GetCurrentProcessId()
#else
                                                   getpid()
#endif
                                                       )) +
           "_" + std::to_string(n++) + ".log";
}

// Parent and child share these two constants: the child writes by them and the test computes its
// expected counts from them.
constexpr int kChildThreads = 4;
constexpr int kChildLines = 500;

// Child side: writes lines from several threads, then checks the object.
int ChildWrite() {
    // The child modes return distinct codes, so a failed check tells the cause: 10 no object, 11
    // wrong category answer, 12 not off, 2 a bad command line.
    CPelDiagnostic* pDiag = PeldgGetDiagnostics(0);
    if (!pDiag)
        return 10;
    std::vector<std::thread> threads;
    for (int t = 0; t < kChildThreads; ++t) {
        threads.emplace_back([t, pDiag] {
            for (int i = 0; i < kChildLines; ++i) {
                // Odd lines come without their newline, which the file gets anyway.
                const std::string text =
                    "child " + std::to_string(t) + " " + std::to_string(i) + (i % 2 ? "" : "\n");
                PeldgTrace(text.c_str());
            }
            // Only one thread adds these three lines, one for each form of text in the file; they
            // are the + 3 in the parent's count.
            if (t == 0) {
                PeldgDumpFormatString(pDiag, "TarnServerListener", 42, "dumped %s%n\n");
                PeldgDevTrace("dev line");
                PeldgTrace("%s%n%s%n");
            }
        });
    }
    for (auto& th : threads)
        th.join();
    return 0;
}

// Child side: exit 0 when IsDumping(category) gives the expected answer.
int ChildDump(const char* pszCategory, const char* pszExpect) {
    CPelDiagnostic* pDiag = PeldgGetDiagnostics(0);
    if (!pDiag)
        return 10;
    const bool bDumped = pDiag->IsDumping(std::strtoul(pszCategory, nullptr, 10)) != 0;
    return bDumped == (std::strcmp(pszExpect, "1") == 0) ? 0 : 11;
}

// Child side: exit 0 when diagnostics are off.
int ChildOff() { return PeldgGetDiagnostics(0) == nullptr && PeldgTrace("x") == 0 ? 0 : 12; }

// Reads in binary so that line ends arrive untranslated. A file that ends in a newline gives no
// empty last entry.
std::vector<std::string> ReadLines(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string all = ss.str();
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < all.size()) {
        size_t nl = all.find('\n', start);
        if (nl == std::string::npos) {
            // The mark makes an unfinished last line differ from every expected text, so the
            // counts show it.
            lines.push_back(all.substr(start) + "<no newline>");
            break;
        }
        lines.push_back(all.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

TEST(PeldgEnvironment, TraceFileGetsWholePrefixedLinesAppended) {
    const std::string path = TempPath("trace");
    {
        // An earlier line that must survive, which proves that the library appends rather than
        // truncates. The block closes the file before the children open it.
        std::ofstream pre(path, std::ios::binary);
        pre << "existing content\n";
    }
    // Two processes append at the same time: their lines may interleave,
    // their characters may not.
    long pids[2] = {0, 0};
    long handles[2];
    // Both are started before either is waited for; otherwise the two processes would not write at
    // the same time.
    for (int i = 0; i < 2; ++i)
        handles[i] = StartChild({"--peldg-child", "write"}, {"PELDG_TRACE=" + path}, &pids[i]);
    for (long h : handles)
        ASSERT_EQ(WaitChild(h), 0);

    const std::vector<std::string> lines = ReadLines(path);
    // Removed before the checks on its content, since a fatal one would leave the function early.
    std::remove(path.c_str());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "existing content");

    // A UTC time with six decimals, then process id, thread id and text, which are groups 8, 9 and
    // 10.
    const std::regex re(R"((\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)\.(\d{6})Z (\d+) (\d+) (.*))");
    std::map<std::string, int> texts;
    std::map<long, std::set<std::string>> tidsByPid;
    for (size_t i = 1; i < lines.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[i], m, re)) << "line " << i << ": " << lines[i];
        const int month = std::stoi(m[2]), day = std::stoi(m[3]), hour = std::stoi(m[4]);
        EXPECT_TRUE(month >= 1 && month <= 12 && day >= 1 && day <= 31 && hour < 24) << lines[i];
        tidsByPid[std::stol(m[8])].insert(m[9]);
        ++texts[m[10]];
    }
    // 4 * 500 + 3 = 2003 lines a child, so the file holds 1 + 2 * 2003 = 4007 with the earlier
    // line.
    const int nPerChild = kChildThreads * kChildLines + 3;
    EXPECT_EQ(lines.size(), static_cast<size_t>(1 + 2 * nPerChild));
    // Each text must appear twice, once from each process. Odd ones were sent without a newline
    // and must still end up as lines of their own.
    for (int t = 0; t < kChildThreads; ++t)
        for (int i = 0; i < kChildLines; ++i)
            EXPECT_EQ(texts["child " + std::to_string(t) + " " + std::to_string(i)], 2) << t << " " << i;
    // In the file a dump is marked with its unit and line and a dev line with "[dev]"; a plain
    // trace has no mark.
    EXPECT_EQ(texts["[TarnServerListener:42] dumped %s%n"], 2);
    EXPECT_EQ(texts["[dev] dev line"], 2);
    EXPECT_EQ(texts["%s%n%s%n"], 2);

    ASSERT_EQ(tidsByPid.size(), 2u);
    EXPECT_EQ(tidsByPid.count(pids[0]), 1u);
    EXPECT_EQ(tidsByPid.count(pids[1]), 1u);
    for (auto& entry : tidsByPid)
        EXPECT_GE(entry.second.size(), static_cast<size_t>(kChildThreads)) << "pid " << entry.first;
}

TEST(PeldgEnvironment, DumpVariableSelectsCategories) {
    struct Case {
        const char* pszDump;  // null: variable unset
        const char* pszCategory;
        const char* pszExpect;
    };
    const Case cases[] = {
        {"4740", "4740", "1"}, {"1,4740,9", "4740", "1"}, {"1,9", "4740", "0"},
        {"all", "12345", "1"}, {"", "4740", "0"},         {nullptr, "4740", "0"},
    };
    for (const Case& c : cases) {
        // Gives the child a usable output; without one it would have no object to ask and would
        // exit with 10.
        std::vector<std::string> vars{"PELDG_TRACE=stderr"};
        if (c.pszDump)
            vars.push_back(std::string("PELDG_DUMP=") + c.pszDump);
        EXPECT_EQ(RunChild({"--peldg-child", "dump", c.pszCategory, c.pszExpect}, vars), 0)
            << "PELDG_DUMP=" << (c.pszDump ? c.pszDump : "(unset)") << " category " << c.pszCategory;
    }
}

TEST(PeldgEnvironment, OffWithoutAUsableTrace) {
    // Dumping alone does not switch diagnostics on; nor does a file that
    // cannot be opened.
    EXPECT_EQ(RunChild({"--peldg-child", "off"}, {"PELDG_DUMP=all"}), 0);
    EXPECT_EQ(RunChild({"--peldg-child", "off"}, {"PELDG_TRACE=/nonexistent-dir/peldg/trace.log"}), 0);
    EXPECT_EQ(RunChild({"--peldg-child", "off"}, {"PELDG_TRACE="}), 0);
}

}  // namespace

int main(int argc, char** argv) {
    // Child mode is settled before GoogleTest starts, so a child runs its one task and none of the
    // tests.
    if (argc >= 3 && std::strcmp(argv[1], "--peldg-child") == 0) {
        const std::string mode = argv[2];
        if (mode == "write")
            return ChildWrite();
        if (mode == "dump" && argc >= 5)
            return ChildDump(argv[3], argv[4]);
        if (mode == "off")
            return ChildOff();
        return 2;
    }
#if defined(__linux__)
    char buf[4096];
    // readlink adds no terminator, so the string below is built from the returned length. The link
    // gives a full path, whereas argv[0] may be a bare name, which posix_spawn does not look up in
    // PATH.
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    g_selfPath = n > 0 ? std::string(buf, static_cast<size_t>(n)) : argv[0];
#else
    g_selfPath = argv[0];
#endif
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
