// Busy senders, stalled receivers and greedy or faulty clients against a
// real LServer: nothing is lost while readers read, nobody can take all of
// the LServer's memory, descriptors or log.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <regex>
#include <thread>

#include "Support.h"
#include "tarnmsg61/Frame.h"
#include "tarnmsg61/TarnMsg.h"

using namespace lsrvtest;

namespace {

#ifdef TARN_SANITIZED
constexpr int kScale = 6;  // the sanitizers are many times slower
#else
constexpr int kScale = 1;
#endif

// An LServer with these configuration lines.
std::vector<std::string> WithConfig(const std::string& lines, std::vector<std::string> extra = {}) {
    const std::string path = TempDir() + "/lserver.conf";
    std::ofstream(path) << lines;
    chmod(path.c_str(), 0600);
    extra.push_back("--config");
    extra.push_back(path);
    return extra;
}

// "s<sender> <seq> " padded with dots to `size`.
std::string Text(int sender, int seq, size_t size) {
    std::string t = "s" + std::to_string(sender) + " " + std::to_string(seq) + " ";
    if (t.size() < size) t.append(size - t.size(), '.');
    return t;
}

// Checks each sender's order; false on a text out of order.
struct Order {
    std::vector<int> next;
    explicit Order(int senders) : next(static_cast<size_t>(senders), 0) {}
    bool Take(const CString& text) {
        int s = -1, q = -1;
        if (std::sscanf(text.GetString(), "s%d %d", &s, &q) != 2 || s < 0 || s >= static_cast<int>(next.size()))
            return false;
        if (q != next[static_cast<size_t>(s)]) return false;
        ++next[static_cast<size_t>(s)];
        return true;
    }
};

long StatusKiB(pid_t pid, const char* key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
    return -1;
}

// A receiver in a process of its own, so that it can be stopped: it reads
// `count` broadcasts of sender 0 and exits 0 when all came in order, 1 on
// one out of order, 3 when the link closed or nothing came for 20 s.
pid_t ForkReceiver(unsigned short port, int count) {
    int ready[2];
    if (pipe(ready) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        int rc = 4;
        try {
            RawClient c(port);
            c.Repos("r");
            c.Sync();
            if (write(ready[1], "r", 1) != 1) _exit(4);
            Order order(1);
            int got = 0;
            rc = 0;
            while (got < count) {
                auto m = c.Next(Ms(20000));
                if (!m) {
                    rc = 3;
                    break;
                }
                if (m->nType != BCMSG_BROADCAST) continue;
                if (!order.Take(static_cast<tagBCNOTIFYMSG*>(m.get())->strText)) {
                    rc = 1;
                    break;
                }
                ++got;
            }
        } catch (...) {
        }
        _exit(rc);
    }
    close(ready[1]);
    char b = 0;
    const bool ok = read(ready[0], &b, 1) == 1;
    close(ready[0]);
    if (!ok) {
        WaitExit(pid, Ms(1000));
        return -1;
    }
    return pid;
}

}  // namespace

// Eight senders at full speed to eight receivers in one repository: every
// broadcast once, in each sender's order, and nobody cut off. The queue
// bound is kept small, so that without flow control the receivers would
// overflow at once.
TEST(FlowControl, EightSendersToEightReceiversLoseNothing) {
    LServer server(WithConfig("queue_max_bytes = 16777216\nqueue_max_messages = 8192\n"));
    const int kSenders = 8, kReceivers = 8, kEach = 20000 / kScale;
    std::vector<std::unique_ptr<RawClient>> tx, rx;
    for (int i = 0; i < kSenders; ++i) tx.emplace_back(new RawClient(server.Port()));
    for (int i = 0; i < kReceivers; ++i) rx.emplace_back(new RawClient(server.Port()));
    for (auto* v : {&tx, &rx})
        for (auto& c : *v) {
            c->Repos("r");
            c->Sync(v == &tx ? "BOFF" : "BLOCAL");  // the senders read nothing: they receive nothing
        }
    std::vector<long> got(kReceivers, 0);
    std::vector<bool> inOrder(kReceivers, true);
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int r = 0; r < kReceivers; ++r)
        threads.emplace_back([&, r] {
            Order order(kSenders);
            while (got[r] < static_cast<long>(kSenders) * kEach) {
                auto m = rx[r]->Next(Ms(20000));
                if (!m) return;
                if (m->nType != BCMSG_BROADCAST) continue;
                if (!order.Take(static_cast<tagBCNOTIFYMSG*>(m.get())->strText)) inOrder[r] = false;
                ++got[r];
            }
        });
    for (int s = 0; s < kSenders; ++s)
        threads.emplace_back([&, s] {
            try {
                for (int q = 0; q < kEach; ++q) tx[s]->Notify(BCMSG_LOCALNOTIFYALL, Text(s, q, 200));
            } catch (const std::exception& e) {
                ADD_FAILURE() << "sender " << s << ": " << e.what();
            }
        });
    for (auto& t : threads) t.join();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    for (int r = 0; r < kReceivers; ++r) {
        EXPECT_EQ(got[r], static_cast<long>(kSenders) * kEach) << "receiver " << r;
        EXPECT_TRUE(inOrder[r]) << "receiver " << r;
    }
    const double rate = static_cast<double>(kSenders) * kEach * kReceivers / secs;
    std::printf("8 senders x %d to 8 receivers: %.2f s, %.0f broadcasts/s delivered\n", kEach, secs, rate);
    RecordProperty("broadcasts_per_second", std::to_string(static_cast<long>(rate)));
    ASSERT_FALSE(HasFailure()) << server.LogText();
    for (auto* v : {&tx, &rx})
        for (auto& c : *v) c->Sync("BOFF");  // all still served
    EXPECT_EQ(server.LogText().find("disconnected"), std::string::npos) << server.LogText();
}

// A receiver stopped for less than the stall time catches up without loss;
// one stopped for longer is cut off, with what it missed, while the other
// receiver and the sender go on.
TEST(FlowControl, StalledReceiverCatchesUpOrIsCutOff) {
    struct Case {
        const char* what;
        const char* config;
        int stopMs;
        bool cut;
    } cases[] = {
        {"3 s stop, default stall time", "queue_max_bytes = 16777216\n", 3000, false},
        {"4 s stop, stall time 1.5 s", "queue_max_bytes = 16777216\nstall_timeout = 1.5\n", 4000, true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        LServer server(WithConfig(c.config));
        // Far more than the queue bound and every kernel buffer on the way,
        // also where the sanitizers make everything slower (not smaller).
        const int kCount = 2500 / (kScale > 1 ? 2 : 1);
        RawClient tx(server.Port());
        tx.Repos("r");
        tx.Sync();
        const pid_t stalled = ForkReceiver(server.Port(), kCount), steady = ForkReceiver(server.Port(), kCount);
        ASSERT_GT(stalled, 0);
        ASSERT_GT(steady, 0);
        std::atomic<int> sent{0};
        std::thread sender([&] {
            try {
                for (int q = 0; q < kCount; ++q, ++sent) tx.Notify(BCMSG_LOCALNOTIFYALL, Text(0, q, 40000));
            } catch (const std::exception& e) {
                ADD_FAILURE() << "sender: " << e.what();
            }
        });
        WaitUntil([&] { return sent > 20; });
        kill(stalled, SIGSTOP);
        std::this_thread::sleep_for(Ms(c.stopMs));
        if (!c.cut) {
            EXPECT_LT(sent, kCount) << "the sender was held back";
        }
        kill(stalled, SIGCONT);
        sender.join();
        EXPECT_EQ(WaitExit(steady, Ms(30000)), 0);
        EXPECT_EQ(WaitExit(stalled, Ms(30000)), c.cut ? 3 : 0) << server.LogText();
        if (c.cut) {
            EXPECT_TRUE(server.WaitLog("disconnected: took nothing for 1.5 s with a full queue;"));
            EXPECT_TRUE(std::regex_search(server.LogText(), std::regex("messages \\(\\d+ bytes\\) not delivered")))
                << server.LogText();
        } else {
            tx.Sync();
            std::this_thread::sleep_for(Ms(300));  // the log is flushed on a short timer
            EXPECT_EQ(server.LogText().find("disconnected: took nothing"), std::string::npos) << server.LogText();
        }
    }
}

// Many sessions each far into a message they never finish: the LServer
// holds no more than its input budget, cuts off the holders that keep the
// others waiting, and serves the well-behaved clients again.
// A long message is passed on while it arrives; one that arrives slowly
// holds another sender's message to the same receiver back only for
// stream_wait: the receiver's copy is then closed as a malformed message
// (its client drops it), the other message follows, and the long one comes
// whole once complete.
TEST(FlowControl, ASlowLongMessageHoldsOthersBackBriefly) {
    LServer server(WithConfig("stream_wait = 0.3\n"));
    RawClient rx(server.Port()), slow(server.Port()), quick(server.Port());
    for (RawClient* c : {&rx, &slow, &quick}) {
        c->Repos("r");
        c->Sync();
    }
    const std::string text = Text(0, 0, 100000);
    const std::string built = "TM1 106 1 100000:" + text + ";";
    std::string wire(tarnframe::EncodedSize(built.size()), '\0');
    tarnframe::EncodeMessage(built.data(), built.size(), &wire[0]);
    const size_t half = 2 * tarnframe::kMaxFrameSize;
    slow.SendBytes(wire.substr(0, half));
    std::string got;
    ASSERT_TRUE(rx.ReadBytes(half, &got)) << "the first frames are passed on at once";
    EXPECT_EQ(got.substr(2, 11), "TM1 100 1 1");
    quick.Notify(BCMSG_NOTIFYALL, "quick");
    // Read on from there: the frame that closes the receiver's copy, whose
    // one byte makes the message malformed.
    ASSERT_TRUE(rx.ReadMessage(&got));
    EXPECT_EQ(got, "!");
    ASSERT_TRUE(rx.ReadMessage(&got));
    EXPECT_EQ(got, "TM1 100 1 5:quick;");
    slow.SendBytes(wire.substr(half));
    ASSERT_TRUE(rx.ReadMessage(&got));
    EXPECT_EQ(got, "TM1 100 1 100000:" + text + ";");
    EXPECT_EQ(rx.Sync(), std::vector<std::string>{});
    EXPECT_EQ(server.LogText().find("dropped"), std::string::npos) << server.LogText();
}

// The frames of a long message wait in a slow receiver's queue (and in
// the writer threads) after their sender has gone mid-message: they still
// go out intact, then the frame that closes the receiver's copy, then
// another sender's long message.
TEST(FlowControl, AStreamOutlivesItsSenderInASlowReceiversQueue) {
    LServer server(WithConfig("queue_high_bytes = 67108864\n"));
    RawClient rx(server.Port()), tx2(server.Port());
    auto tx = std::make_unique<RawClient>(server.Port());
    for (RawClient* c : {&rx, &tx2, tx.get()}) {
        c->Repos("r");
        c->Sync();
    }
    // A small receive buffer: most of the frames wait in the LServer.
    const int small = 64 * 1024;
    ASSERT_EQ(setsockopt(static_cast<int>(rx.Fd()), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    const auto frames = [](const char* code, char base, size_t count) {
        std::string text(16u << 20, ' ');
        for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(base + (i * 7 + i / 26) % 26);
        const std::string built = std::string("TM1 ") + code + " 1 " + std::to_string(text.size()) + ":" + text + ";";
        std::string wire(tarnframe::EncodedSize(built.size()), '\0');
        tarnframe::EncodeMessage(built.data(), built.size(), &wire[0]);
        return wire.substr(0, std::min(wire.size(), count * tarnframe::kMaxFrameSize));
    };
    const size_t kWhole = static_cast<size_t>(-1) / tarnframe::kMaxFrameSize;
    tx->SendBytes(frames("106", 'a', 400));  // more than the sockets hold
    tx.reset();
    ASSERT_TRUE(server.WaitLog("disconnected: closed by client"));
    // Its storage, were it given back, would now be taken for this one.
    tx2.SendBytes(frames("106", 'A', kWhole));
    std::string got;
    const std::string want = frames("100", 'a', 400) + std::string("\x00\x01!", 3) + frames("100", 'A', kWhole);
    ASSERT_TRUE(rx.ReadBytes(want.size(), &got, Ms(30000)));
    EXPECT_TRUE(got == want) << "the frames passed on changed";
    EXPECT_EQ(rx.Sync(), std::vector<std::string>{});
}

TEST(FlowControl, UnfinishedMessagesStayWithinTheInputBudget) {
    const size_t kBudget = 160u << 20;  // about the least it may be: one longest message, counted twice
    LServer server(WithConfig("input_budget_bytes = " + std::to_string(kBudget) + "\nframe_timeout = 1\n"));
    const long base = StatusKiB(server.Pid(), "VmRSS:");
    std::string piece(tarnframe::kPieceSize, 'x');
    std::string frame(tarnframe::kMaxFrameSize, '\0');
    tarnframe::WriteFrame(&frame[0], piece.data(), piece.size(), true);
    std::string burst;
    for (int i = 0; i < 32; ++i) burst += frame;
    const size_t kEach = (60u << 20) / burst.size();

    const int kSessions = 24 / (kScale > 1 ? 3 : 1);
    std::vector<std::unique_ptr<RawClient>> greedy;
    for (int i = 0; i < kSessions; ++i) greedy.emplace_back(new RawClient(server.Port()));
    // The sessions send until the LServer has held some of them back (or
    // the bound passes), however slow this build or machine is.
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (auto& g : greedy)
        threads.emplace_back([&, fd = g->Fd()] {
            timeval tv{0, 200 * 1000};
            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
            for (size_t i = 0; i < kEach && !stop;) {
                size_t off = 0;
                while (off < burst.size() && !stop) {
                    ssize_t n = send(fd, burst.data() + off, burst.size() - off, MSG_NOSIGNAL);
                    if (n > 0) off += static_cast<size_t>(n);
                    else if (n < 0 && errno != EAGAIN && errno != EINTR) return;  // cut off
                }
                if (off == burst.size()) ++i;
            }
        });
    const bool heldBack = server.WaitLog("while others waited for input memory", Ms(40000));
    stop = true;
    for (auto& t : threads) t.join();
    const long peak = StatusKiB(server.Pid(), "VmHWM:");
    std::printf("input budget %zu MiB: LServer peak RSS %ld MiB (%ld MiB at start)\n", kBudget >> 20, peak / 1024,
                base / 1024);
    // The sanitizers keep freed memory back (quarantine): no bound to check there.
    if (kScale == 1) {
        EXPECT_LT(peak, static_cast<long>((kBudget + (48u << 20)) >> 10));
    }
    EXPECT_TRUE(heldBack) << server.LogText();
    // Once the holders are gone, the others are read again.
    RawClient a(server.Port()), b(server.Port());
    for (RawClient* c : {&a, &b}) {
        c->Repos("r");
        c->Sync();
    }
    a.Notify(BCMSG_LOCALNOTIFYALL, "after");
    a.Sync();
    EXPECT_EQ(b.Sync(), std::vector<std::string>{"after"});
}

// The wire form of a notification of `code` whose text is `text`.
std::string Wire(const char* code, const std::string& text) {
    const std::string built = std::string("TM1 ") + code + " 1 " + std::to_string(text.size()) + ":" + text + ";";
    std::string wire(tarnframe::EncodedSize(built.size()), '\0');
    tarnframe::EncodeMessage(built.data(), built.size(), &wire[0]);
    return wire;
}

// Long messages are admitted whole at their first frame or wait unread:
// more of them at once than the input budget holds all arrive (each one
// admitted finishes, the others then get its room), none is cut off. (The
// sanitizers' builds send less into the least budget, the same shape.)
TEST(FlowControl, MoreLongNotificationsThanTheBudgetHoldsAllArrive) {
    LServer server(WithConfig(kScale > 1 ? "frame_timeout = 2\ninput_budget_bytes = 135266304\n"
                                         : "frame_timeout = 2\n"));
    const int kSenders = 6;
    const std::string text = Text(0, 0, (kScale > 1 ? 24u : 60u) << 20);
    const std::string wire = Wire("106", text);
    RawClient rx(server.Port());
    rx.Repos("r");
    rx.Sync();
    std::vector<std::unique_ptr<RawClient>> senders;
    for (int i = 0; i < kSenders; ++i) {
        senders.emplace_back(new RawClient(server.Port()));
        senders.back()->Repos("r");  // BOFF: sends, receives nothing
    }
    std::vector<std::thread> threads;
    std::atomic<int> failed{0};
    for (auto& c : senders)
        threads.emplace_back([&, c = c.get()] {
            if (!c->Write(wire)) ++failed;
        });
    int arrived = 0, cut = 0;
    std::string got;
    const std::string want = "TM1 100 1 " + std::to_string(text.size()) + ":" + text + ";";
    // A copy passed on as it arrived may be ended early (its sender held
    // back while others waited behind it); the whole message follows.
    while (arrived < kSenders && cut <= kSenders) {
        if (!rx.ReadMessage(&got, Ms(30000))) break;
        if (got == want) ++arrived;
        else if (got.back() == '!' && want.compare(0, got.size() - 1, got, 0, got.size() - 1) == 0) ++cut;
        else break;
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(arrived, kSenders) << server.LogText();
    EXPECT_EQ(server.LogText().find("disconnected: "), std::string::npos) << server.LogText();
}

// Sessions that hold unfinished long messages (sending on, slowly) fill
// the budget and keep others' long messages waiting, but messages of one
// frame never wait for it: small senders are served throughout, and
// nobody is cut off for the time a message waits.
TEST(FlowControl, SmallMessagesAreServedWhileLongOnesHoldTheBudget) {
    LServer server(WithConfig("frame_timeout = 1\n"));
    const int kHolders = 24;
    const std::string wire = Wire("106", Text(0, 0, 60u << 20));
    const size_t kFrame = tarnframe::kMaxFrameSize;
    std::vector<std::unique_ptr<RawClient>> holders;
    for (int i = 0; i < kHolders; ++i) {
        holders.emplace_back(new RawClient(server.Port()));
        holders.back()->Repos("h");
    }
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (auto& h : holders)
        threads.emplace_back([&, fd = static_cast<int>(h->Fd())] {
            // 8 MiB as fast as the LServer takes it, then a frame every
            // 300 ms: never idle for the frame time, never done.
            timeval tv{0, 100 * 1000};
            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
            size_t off = 0, burst = 280 * kFrame;
            while (!stop) {
                const size_t until = std::min(wire.size() - 1, burst);
                while (off < until && !stop) {
                    const ssize_t n = send(fd, wire.data() + off, until - off, MSG_NOSIGNAL);
                    if (n > 0) off += static_cast<size_t>(n);
                    else if (n < 0 && errno != EAGAIN && errno != EINTR) return;  // cut off
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                burst = off + kFrame;
            }
        });
    RawClient a(server.Port()), b(server.Port());
    for (RawClient* c : {&a, &b}) {
        c->Repos("r");
        c->Sync();
    }
    // Three frame times' worth of small messages, each answered at once.
    std::vector<std::string> got;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    int sent = 0;
    while (std::chrono::steady_clock::now() < until) {
        a.Notify(BCMSG_LOCALNOTIFYALL, "small " + std::to_string(sent++));
        std::string m;
        if (!b.ReadMessage(&m, Ms(2000))) break;
        got.push_back(m);
    }
    stop = true;
    for (auto& t : threads) t.join();
    ASSERT_EQ(got.size(), static_cast<size_t>(sent)) << server.LogText();
    EXPECT_EQ(got.back(), "TM1 100 1 " + std::to_string(("small " + std::to_string(sent - 1)).size()) + ":small " +
                              std::to_string(sent - 1) + ";");
    const std::string log = server.LogText();
    EXPECT_EQ(log.find("disconnected: "), std::string::npos) << log;
}

// The frame time does not run while flow control holds a sender: one
// held mid-frame for longer than it, which sends its frame's rest soon
// after it is read again, is not cut off.
TEST(FlowControl, NoFrameTimeRunsWhileTheLServerHoldsTheSender) {
    const int ft = kScale > 1 ? 3 : 1;  // the frame time, s
    LServer server(WithConfig("frame_timeout = " + std::to_string(ft) + "\n"));
    RawClient rx(server.Port()), filler(server.Port()), tx(server.Port());
    rx.Repos("r");
    rx.Sync();
    for (RawClient* c : {&filler, &tx}) c->Repos("r");  // they send, receive nothing
    const int small = 64 * 1024;
    ASSERT_EQ(setsockopt(static_cast<int>(rx.Fd()), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    // The receiver's queue fills past its mark with a message it does not
    // read yet (more than the queue's mark and the sockets' buffers hold:
    // its sender is held back before its end).
    const std::string big = Text(1, 0, 24u << 20);
    std::thread fill([&] { filler.Write(Wire("106", big)); });
    // Held: what the filler has not sent yet stops moving.
    int unsent = -1, still = 0;
    for (int i = 0; i < 400 && still < 5; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        int now = 0;
        ioctl(static_cast<int>(filler.Fd()), SIOCOUTQ, &now);
        still = now > 0 && now == unsent ? still + 1 : 0;
        unsent = now;
    }
    ASSERT_EQ(still, 5) << "the filler was not held back";
    // A long message's first frame and half its second: it is held there
    // (a receiver of its repository is full), mid-frame.
    const std::string text = Text(2, 0, 50000);
    const std::string wire = Wire("106", text);
    const size_t cut = tarnframe::kMaxFrameSize + 10000;
    ASSERT_TRUE(tx.Write(wire.substr(0, cut)));
    std::this_thread::sleep_for(std::chrono::milliseconds(2500 * ft));  // past the frame time, held
    std::string got;
    ASSERT_TRUE(rx.ReadMessage(&got, Ms(10000 * kScale))) << server.LogText();  // drained: the sender is read again
    EXPECT_EQ(got, "TM1 100 1 " + std::to_string(big.size()) + ":" + big + ";");
    fill.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(400 * ft));
    ASSERT_TRUE(tx.Write(wire.substr(cut)));
    ASSERT_TRUE(rx.ReadMessage(&got, Ms(5000 * kScale))) << server.LogText();
    EXPECT_EQ(got, "TM1 100 1 " + std::to_string(text.size()) + ":" + text + ";");
    EXPECT_EQ(server.LogText().find("disconnected"), std::string::npos) << server.LogText();
}

// A half-sent frame is closed after the frame time; idle clients, and one
// whose message is unfinished between whole frames, stay.
TEST(FlowControl, HalfSentFramesTimeOutIdleClientsStay) {
    LServer server(WithConfig("frame_timeout = 1\n"));
    RawClient idle(server.Port()), between(server.Port()), header(server.Port()), body(server.Port());
    std::string continued(tarnframe::kMaxFrameSize, '\0');
    tarnframe::WriteFrame(&continued[0], std::string(tarnframe::kPieceSize, 'c').data(), tarnframe::kPieceSize, true);
    between.SendBytes(continued);
    header.SendBytes(std::string(1, '\x01'));
    body.SendBytes(std::string("\x00\x64", 2) + std::string(10, 'b'));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(header.WaitClosed(Ms(5000)));
    EXPECT_TRUE(body.WaitClosed(Ms(5000)));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, Ms(900));
    EXPECT_TRUE(server.WaitLog("disconnected: a frame not completed within 1 s"));
    std::this_thread::sleep_for(Ms(1500));
    idle.Repos("r");
    EXPECT_TRUE(idle.Sync().empty()) << "an idle client stays";
    between.Repos("r");  // goes on as the rest of its message
    EXPECT_FALSE(between.WaitClosed(Ms(200)));
    const std::string log = server.LogText();
    EXPECT_FALSE(std::regex_search(log, std::regex("conn (1|2) disconnected"))) << log;
}

// A flood of faults writes a few lines, not one each, and ends the
// connection at the fault limit; texts cannot forge a line of the log.
TEST(FlowControl, TheLogIsBoundedAndCannotBeForged) {
    LServer server(WithConfig("", {"--verbose"}));
    {
        RawClient bad(server.Port());
        try {
            bad.SendBytes(std::string(2u << 20, '\0'));  // a million frames of length 0
        } catch (const std::exception&) {
            // Cut off before all of it was out.
        }
        EXPECT_TRUE(bad.WaitClosed());
    }
    EXPECT_TRUE(server.WaitLog("faulty frames or messages"));
    RawClient a(server.Port()), b(server.Port());
    for (RawClient* c : {&a, &b}) {
        c->Repos("r");
        c->Sync();
    }
    const std::string forged = "hi\n2031-01-01T00:00:00.000Z lserver[1] conn 99 disconnected: forged\x1b[31m";
    a.Notify(BCMSG_LOCALNOTIFYALL, forged);
    a.Sync();
    EXPECT_EQ(b.Sync(), std::vector<std::string>{forged});
    ASSERT_EQ(server.Stop(), 0);
    const std::string log = ReadFile(server.LogPath());
    EXPECT_LT(log.size(), 1u << 20);
    EXPECT_NE(log.find("more frames of length 0"), std::string::npos) << log.substr(0, 4000);
    EXPECT_EQ(log.find("\n2031-"), std::string::npos) << "a forged line";
    EXPECT_EQ(log.find('\x1b'), std::string::npos) << "a raw control byte";
    EXPECT_NE(log.find("hi\\n2031-01-01T00:00:00.000Z lserver[1] conn 99 disconnected: forged\\x1b[31m"),
              std::string::npos)
        << log.substr(0, 4000);
}

// Out of descriptors, the LServer still takes each new connection and
// closes it at once (instead of leaving it hanging), says so once, and
// serves new clients again once descriptors are free.
TEST(FlowControl, OutOfDescriptorsNewConnectionsAreClosed) {
    // The sanitizers' own runtime needs descriptors (it opens pipes to check
    // memory) and reports falsely without them.
    if (kScale != 1) GTEST_SKIP() << "not under the sanitizers";
    const std::string dir = TempDir();
    PortHold held(tk::LoopbackAddress(), /*shared=*/true);
    const int port = held.Port();
    const pid_t pid = Spawn({"/usr/bin/prlimit", "--nofile=48:48", LSERVER_PATH, "--address", "127.0.0.1", "--port",
                             std::to_string(port), "--log", dir + "/lserver.log", "--idle-exit", "30"});
    ASSERT_TRUE(WaitUntil([&] { return ReadFile(dir + "/lserver.log").find("listening at") != std::string::npos; }))
        << ReadFile(dir + "/lserver.log");
    std::vector<std::unique_ptr<RawClient>> many;
    for (int i = 0; i < 60; ++i) many.emplace_back(new RawClient(port));
    size_t closed = 0;
    for (auto& c : many) closed += c->WaitClosed(Ms(100));
    EXPECT_GT(closed, 10u) << "the ones past the limit are closed";
    EXPECT_LT(closed, 60u) << "the ones before are served";
    many.clear();
    // Served again once the closes have been seen.
    EXPECT_TRUE(WaitUntil([&] {
        RawClient fresh(port);
        fresh.Repos("r");
        try {
            return fresh.Sync().empty();
        } catch (const std::exception&) {
            return false;
        }
    }));
    kill(pid, SIGTERM);
    EXPECT_EQ(WaitExit(pid), 0);
    // Out of descriptors the accept fails, or (one left) the check of the
    // peer's owner cannot read the system's table: either way one line.
    const std::string log = ReadFile(dir + "/lserver.log");
    const std::regex said("out of descriptors \\(limit 48\\)|cannot tell which user owns its socket");
    const size_t lines = static_cast<size_t>(
        std::distance(std::sregex_iterator(log.begin(), log.end(), said), std::sregex_iterator()));
    EXPECT_EQ(lines, 1u) << "once";
}
