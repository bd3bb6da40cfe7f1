// What every fan-out row shares, whatever the receivers listen with: the
// measured texts, each receiver's count of them, and the result of a run.
#ifndef PERF_TALLY_H
#define PERF_TALLY_H

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "Rows.h"

namespace perf {

long long NowNs();

// Texts starting with 'w' are warm-ups: they prove that the receiver is
// registered and are not counted. Measured texts start with 'm', the
// sender's number in 2 digits and an 8-digit sequence number.
constexpr int kMaxSenders = 100;
std::string MeasuredText(int sender, long seq, int size);
// One sender's measured texts of a fan-out run, made before the clock starts.
std::vector<std::string> MeasuredTexts(const FanoutShape& shape, int sender);

// Runs send(sender, texts) for every sender, each on its own thread (in
// place for one), all released at once; sets the start and the end of the
// sends. False when a send returned false.
bool SendAll(const FanoutShape& shape, const std::function<bool(int, const std::vector<std::string>&)>& send,
             long long* t0, long long* tSent);

// Sends warm-ups until `ready()` (false after `limitSeconds`), then lets
// late ones pass.
bool WarmUp(const std::function<bool()>& ready, const std::function<void()>& sendWarmUp, int limitSeconds = 10);

// One receiver's view of a run; Count runs on the receiver's own thread.
class Tally {
public:
    void Count(const char* p, size_t n);
    std::atomic<bool> warm{false};
    std::atomic<long> count{0};
    std::atomic<long long> lastNs{0};
    std::atomic<long> misordered{0};

private:
    long m_next[kMaxSenders] = {};
};

// True once every receiver has seen a warm-up.
bool AllWarm(const std::vector<const Tally*>& tallies);

// Waits until every receiver has every message, or nothing has moved for
// 2 s (60 s at most), then fills r from the tallies of a run that began at
// t0 and whose sends ended at tSent.
void CollectFanout(const std::vector<const Tally*>& tallies, const FanoutShape& shape, long long t0,
                   long long tSent, FanoutResult& r);

}  // namespace perf

#endif
