// Load on one LServer: many clients all sending, every broadcast counted;
// and many construct/destroy cycles that must leave nothing behind.
#if defined(__has_include)
#if __has_include(<malloc.h>)
#include <malloc.h>
#endif
#endif

#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Harness.h"

using namespace rel;

namespace {

// Receives texts "S:K" (sender S, its message K) and counts each pair.
class Tally : public CTarnClientCustomer {
public:
    Tally(int senders, int perSender) : m_per(perSender), m_seen(static_cast<size_t>(senders * perSender)) {}
    void BroadcastReceived(CString& strText) override {
        int s = -1, k = -1;
        if (std::sscanf(strText.GetString(), "%d:%d", &s, &k) != 2 || s < 0 || k < 0 || k >= m_per ||
            static_cast<size_t>(s * m_per + k) >= m_seen.size()) {
            ++m_bad;
        } else {
            ++m_seen[static_cast<size_t>(s * m_per + k)];
        }
        ++m_total;
    }
    size_t Total() const { return m_total.load(); }
    // Messages of sender s seen other than exactly once (own: not at all).
    int Wrong(int self) const {
        int wrong = m_bad;
        for (size_t i = 0; i < m_seen.size(); ++i) {
            const int want = static_cast<int>(i) / m_per == self ? 0 : 1;
            if (m_seen[i] != want) ++wrong;
        }
        return wrong;
    }

private:
    int m_per;
    std::vector<int> m_seen;  // written by the listener thread only
    int m_bad = 0;
    std::atomic<size_t> m_total{0};
};

// n clients in one repository, each counting what the others send it,
// and the LServer's loop counts from the moment they all joined.
struct Group {
    std::vector<std::unique_ptr<Tally>> tallies;
    std::vector<std::unique_ptr<Client>> clients;
    LoopCounts before;

    ::testing::AssertionResult Join(const LServer& server, int n, int per, const std::string& repos, Ms bound) {
        std::vector<Client*> all;
        for (int i = 0; i < n; ++i) {
            tallies.emplace_back(new Tally(n, per));
            clients.emplace_back(new Client(tallies.back().get(), server.Port()));
            if (clients.back()->State() == BINOP) return ::testing::AssertionFailure() << "client " << i << " has no link";
            JoinLocal(*clients.back(), repos);
            all.push_back(clients.back().get());
        }
        if (!WaitJoined(all, bound)) return ::testing::AssertionFailure() << "not every client joined";
        if (!ReadCounts(server.Port(), &before)) return ::testing::AssertionFailure() << server.LogText();
        return ::testing::AssertionSuccess();
    }
    // The loop's counts since Join.
    ::testing::AssertionResult CountsSince(const LServer& server, LoopCounts* d) const {
        LoopCounts after;
        if (!ReadCounts(server.Port(), &after)) return ::testing::AssertionFailure() << server.LogText();
        *d = after - before;
        return ::testing::AssertionSuccess();
    }
    // Every client has received `each` broadcasts, within bound.
    bool AllGot(size_t each, Ms bound) const {
        return WaitUntil(
            [&] {
                for (auto& t : tallies)
                    if (t->Total() < each) return false;
                return true;
            },
            bound);
    }
};

}  // namespace

TEST(Load, EveryClientSendingEachBroadcastArrivesExactlyOnce) {
    const int n = ScaledClients();
    const int per = 3;
    LServer server;
    Group g;
    ASSERT_TRUE(g.Join(server, n, per, "load", Ms(60000)));
    auto& tallies = g.tallies;
    auto& clients = g.clients;

    const auto t0 = Clock::now();
    // Several host threads send at once, each for its share of the clients.
    std::vector<std::thread> senders;
    const int threads = 8;
    for (int t = 0; t < threads; ++t) {
        senders.emplace_back([&, t] {
            for (int k = 0; k < per; ++k)
                for (int i = t; i < n; i += threads) {
                    CString text;
                    text.Format("%d:%d", i, k);
                    clients[static_cast<size_t>(i)]->NotifyAll(text, 1);
                }
        });
    }
    for (auto& s : senders) s.join();

    const size_t each = static_cast<size_t>((n - 1) * per);
    // A hang's bound: a second or less where nothing else runs.
    const bool arrived = g.AllGot(each, Scaled(Ms(30000)));
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    EXPECT_TRUE(arrived);
    LoopCounts d;
    ASSERT_TRUE(g.CountsSince(server, &d));
    // Nothing is delivered after the last client is destroyed: extra copies
    // would have shown by then.
    for (auto& c : clients) EXPECT_NE(c->State(), BINOP);
    clients.clear();

    size_t total = 0;
    int wrong = 0;
    for (int i = 0; i < n; ++i) {
        total += tallies[static_cast<size_t>(i)]->Total();
        wrong += tallies[static_cast<size_t>(i)]->Wrong(i);
    }
    EXPECT_EQ(total, static_cast<size_t>(n) * each);
    EXPECT_EQ(wrong, 0);
    std::printf("load: %d clients, %d messages sent, %zu broadcasts delivered in %.2f s\n", n, n * per, total,
                seconds);
    std::printf("load: the LServer's loop: %llu reads, %llu writes, %llu wake-ups, %llu passes, %llu deliveries\n",
                static_cast<unsigned long long>(d.reads), static_cast<unsigned long long>(d.writes),
                static_cast<unsigned long long>(d.wakeups), static_cast<unsigned long long>(d.passes),
                static_cast<unsigned long long>(d.deliveries));
    // What each delivery costs in system calls: a write per receiver per
    // sent message (the pass's batching lost) is 1000 times these.
    EXPECT_EQ(d.deliveries, total);
    EXPECT_LT(d.writes, d.deliveries / 10);
    EXPECT_LT(d.wakeups, d.deliveries / 10);
    EXPECT_LT(d.passes, d.deliveries / 10);
    EXPECT_LT(d.reads, static_cast<uint64_t>(4 * n * per));  // a few per message sent at most
    RecordProperty("clients", n);
    RecordProperty("broadcasts", std::to_string(total));
    EXPECT_EQ(server.Stop(), 0) << server.LogText();
}

// Nine clients each sending to the eight others: every write stays on the
// LServer's reading thread. Handing a short fan-out's writes to a writer
// thread costs a wake-up each way and about doubles the CPU per delivery.
TEST(Load, AShortFanOutIsWrittenWithoutHandOffs) {
    const int n = 9, per = 2000;
    LServer server;
    Group g;
    ASSERT_TRUE(g.Join(server, n, per, "short", Ms(10000)));
    auto& tallies = g.tallies;
    auto& clients = g.clients;
    std::vector<std::thread> senders;
    for (int i = 0; i < n; ++i)
        senders.emplace_back([&, i] {
            for (int k = 0; k < per; ++k) {
                CString text;
                text.Format("%d:%d", i, k);
                clients[static_cast<size_t>(i)]->NotifyAll(text, 1);
            }
        });
    for (auto& s : senders) s.join();
    const size_t each = static_cast<size_t>((n - 1) * per);
    EXPECT_TRUE(g.AllGot(each, Scaled(Ms(10000))));
    LoopCounts d;
    ASSERT_TRUE(g.CountsSince(server, &d));
    for (int i = 0; i < n; ++i) EXPECT_EQ(tallies[static_cast<size_t>(i)]->Wrong(i), 0) << "client " << i;
    EXPECT_EQ(d.deliveries, static_cast<uint64_t>(n) * each);
    EXPECT_EQ(d.handoffs, 0u);
    EXPECT_LT(d.writes, d.deliveries / 4);
    clients.clear();
    EXPECT_EQ(server.Stop(), 0) << server.LogText();
}

TEST(Cycles, ConstructAndDestroyLeavesNoDescriptorThreadOrByte) {
    const int cycles = ScaledCycles();
    LServer server;
    const int serverFds = CountFds(server.Pid());  // before any session
    Counter quiet;
    auto cycle = [&] {
        Client c(&quiet, server.Port());
        CString r("cycles");
        c.SetRepos(r);
        return c.State() != BINOP;
    };
    // Warm-up: first-use allocations of the libraries are not leaks.
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(cycle());
    const int fds = CountFds(), threads = CountThreads();
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    const size_t heap = mallinfo2().uordblks;
#endif

    int failed = 0;
    const auto t0 = Clock::now();
    for (int i = 0; i < cycles; ++i)
        if (!cycle()) ++failed;
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();

    EXPECT_EQ(failed, 0);
    // A thread that has been joined may linger in /proc for a moment.
    EXPECT_TRUE(WaitUntil([&] { return CountFds() == fds && CountThreads() == threads; }, Ms(2000)))
        << CountFds() << " descriptors (" << fds << " before), " << CountThreads() << " threads (" << threads
        << " before)";
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // A leak of even one small block per cycle passes this by far; the ASan
    // build checks bytes exactly with LeakSanitizer at exit.
    const size_t grown = mallinfo2().uordblks > heap ? mallinfo2().uordblks - heap : 0;
    EXPECT_LT(grown, 64u * 1024) << "heap in use grew by " << grown << " bytes";
#endif
    // The LServer freed every session too.
    EXPECT_TRUE(WaitUntil([&] { return CountFds(server.Pid()) == serverFds; }))
        << CountFds(server.Pid()) << " descriptors in the LServer, " << serverFds << " before";
    std::printf("cycles: %d constructions and destructions in %.2f s\n", cycles, seconds);
    RecordProperty("cycles", cycles);
    EXPECT_EQ(server.Stop(), 0) << server.LogText();
}
