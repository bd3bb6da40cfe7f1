#include "Tally.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "Proc.h"

namespace perf {

long long NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

std::string MeasuredText(long seq, int size) {
    std::string t(static_cast<size_t>(std::max(size, 9)), 'x');
    char head[24];
    std::snprintf(head, sizeof head, "m%08ld", seq % 100000000);
    t.replace(0, 9, head, 9);
    return t;
}

std::vector<std::string> MeasuredTexts(const FanoutShape& shape) {
    std::vector<std::string> texts;
    texts.reserve(static_cast<size_t>(shape.messages));
    for (long i = 0; i < shape.messages; ++i) texts.push_back(MeasuredText(i, shape.size));
    return texts;
}

std::vector<std::string> MeasuredTexts(const FanoutShape& shape, int sender) {
    std::vector<std::string> texts;
    texts.reserve(static_cast<size_t>(shape.messages));
    for (long i = 0; i < shape.messages; ++i) texts.push_back(MeasuredText(sender * 10000000L + i, shape.size));
    return texts;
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
    if (n < 9 || p[0] != 'm') {
        warm.store(true, std::memory_order_release);
        return;
    }
    long seq = 0;
    for (int i = 1; i < 9; ++i) seq = seq * 10 + (p[i] - '0');
    if (!m_nextOf.empty()) {
        const size_t k = static_cast<size_t>(seq / 10000000L);
        if (k >= m_nextOf.size() || seq % 10000000L != m_nextOf[k]) ++misordered;
        if (k < m_nextOf.size()) m_nextOf[k] = seq % 10000000L + 1;
    } else {
        if (seq != m_next) ++misordered;
        m_next = seq + 1;
    }
    lastNs.store(NowNs(), std::memory_order_relaxed);
    count.store(count.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

void CollectFanout(const std::vector<const Tally*>& tallies, const FanoutShape& shape, long long t0,
                   long long tSent, FanoutResult& r) {
    const long want = static_cast<long>(shape.messages) * shape.receivers * shape.senders;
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
        if (Clock::now() - lastMove > std::chrono::seconds(2) || Clock::now() > deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    long long tLast = tSent;
    for (const Tally* t : tallies) {
        tLast = std::max(tLast, t->lastNs.load());
        r.misordered += t->misordered.load();
    }
    r.sent = static_cast<double>(shape.messages) * shape.senders / ((tSent - t0) / 1e9);
    r.delivered = total / ((tLast - t0) / 1e9);
    r.fraction = static_cast<double>(total) / static_cast<double>(want);
    r.ok = true;
}

}  // namespace perf
