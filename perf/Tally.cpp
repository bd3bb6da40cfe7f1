/*
 * Makes the numbered texts of a fan-out run, releases the senders together and turns what the
 * receivers counted into rates. A run goes through WarmUp, then SendAll, then CollectFanout.
 * Meanwhile the receivers' threads call Tally::Count, which reads sender and sequence back out of
 * the text. The two sides share only the atomics in Tally, and times on both come from NowNs, so
 * they can be subtracted.
 */
#include "Tally.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "Proc.h"

namespace perf {

long long NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

namespace {
constexpr size_t kHead = 11;  // 'm', sender, sequence
}

// Sender 7, sequence 42 gives "m0700000042" padded with 'x' up to size. A size below 11 still
// yields 11 bytes, since the head must fit whole.
std::string MeasuredText(int sender, long seq, int size) {
    std::string t(std::max(static_cast<size_t>(size), kHead), 'x');
    char head[32];
    // The remainders keep each number within its digits, so the head is 11 characters, as Count
    // expects.
    std::snprintf(head, sizeof head, "m%02d%08ld", sender % kMaxSenders, seq % 100000000);
    t.replace(0, kHead, head, kHead);
    return t;
}

std::vector<std::string> MeasuredTexts(const FanoutShape& shape, int sender) {
    std::vector<std::string> texts;
    texts.reserve(static_cast<size_t>(shape.messages));
    for (long i = 0; i < shape.messages; ++i) texts.push_back(MeasuredText(sender, i, shape.size));
    return texts;
}

bool SendAll(const FanoutShape& shape, const std::function<bool(int, const std::vector<std::string>&)>& send,
             long long* t0, long long* tSent) {
    std::vector<std::vector<std::string>> texts;
    for (int s = 0; s < shape.Senders(); ++s) texts.push_back(MeasuredTexts(shape, s));
    if (shape.Senders() == 1) {
        *t0 = NowNs();
        const bool ok = send(0, texts[0]);
        *tSent = NowNs();
        return ok;
    }
    std::atomic<bool> go{false}, ok{true};
    std::vector<std::thread> threads;
    for (int s = 0; s < shape.Senders(); ++s)
        threads.emplace_back([&, s] {
            while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
            if (!send(s, texts[static_cast<size_t>(s)])) ok.store(false);
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // every thread at the start line
    *t0 = NowNs();
    // The start time is taken before the release, so no send can precede it; the end is taken
    // after the joins, so the slowest sender sets it.
    go.store(true, std::memory_order_release);
    for (auto& t : threads) t.join();
    *tSent = NowNs();
    return ok.load();
}

bool WarmUp(const std::function<bool()>& ready, const std::function<void()>& sendWarmUp, int limitSeconds) {
    const auto deadline = Clock::now() + std::chrono::seconds(limitSeconds);
    while (!ready()) {
        if (Clock::now() > deadline) return false;
        sendWarmUp();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let late warm-ups pass
    return true;
}

bool AllWarm(const std::vector<const Tally*>& tallies) {
    for (const Tally* t : tallies)
        if (!t->warm.load(std::memory_order_acquire)) return false;
    return true;
}

void Tally::Count(const char* p, size_t n) {
    // Anything too short for a head or not starting with 'm' counts as a warm-up.
    if (n < kHead || p[0] != 'm') {
        warm.store(true, std::memory_order_release);
        return;
    }
    const int sender = (p[1] - '0') * 10 + (p[2] - '0');
    long seq = 0;
    for (size_t i = 3; i < kHead; ++i) seq = seq * 10 + (p[i] - '0');
    if (sender < 0 || sender >= kMaxSenders || seq != m_next[sender]) ++misordered;
    // Expecting resumes from what arrived, so a gap counts once: after 4, a 7 is misordered and 8
    // is then in order.
    if (sender >= 0 && sender < kMaxSenders) m_next[sender] = seq + 1;
    lastNs.store(NowNs(), std::memory_order_relaxed);
    // Stored last and with release, so whoever reads this count also sees the lastNs and
    // misordered that belong to it. Load and store suffice because a single thread writes.
    count.store(count.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

void CollectFanout(const std::vector<const Tally*>& tallies, const FanoutShape& shape, long long t0,
                   long long tSent, FanoutResult& r) {
    const long want = shape.Receptions();
    long total = 0, seen = -1;
    auto lastMove = Clock::now();
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    for (;;) {
        total = 0;
        for (const Tally* t : tallies) total += t->count.load(std::memory_order_acquire);
        if (total >= want) break;
        if (total != seen) {
            seen = total;
            lastMove = Clock::now();
        }
        // The 2 s run from the last change of the total, so a slow but moving run goes on until
        // the deadline.
        if (Clock::now() - lastMove > std::chrono::seconds(2) || Clock::now() > deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    long long tLast = tSent;
    for (const Tally* t : tallies) {
        tLast = std::max(tLast, t->lastNs.load());
        r.misordered += t->misordered.load();
    }
    r.sent = static_cast<double>(shape.messages) * shape.Senders() / ((tSent - t0) / 1e9);
    r.delivered = total / ((tLast - t0) / 1e9);
    // Losses show here rather than in ok: 399000 of 400000 receptions give 0.9975.
    r.fraction = static_cast<double>(total) / static_cast<double>(want);
    r.ok = true;
}

}  // namespace perf
