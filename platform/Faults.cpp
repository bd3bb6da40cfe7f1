// The fault rules of the test variant: a mutex-guarded table that every
// platform call consults first.
#include "platform/Faults.h"

#include <mutex>

#include "FaultPoint.h"

namespace plat {
namespace faults {
namespace {

// Sizes the per-call arrays in State, which are indexed by the enum's value, so kCount has to stay
// the last enumerator and a new call kind goes before it.
constexpr int kCalls = static_cast<int>(Call::kCount);

// A rule covers call numbers first..last (counted since the last Reset,
// from 1); last 0 means without end.
struct FailRule {
    long first;
    long last;
    int error;
};
// `at` is an absolute send number on the same count as FailRule's, and matches that one send only.
struct ShortRule {
    long at;
    int bytes;
};

struct State {
    std::mutex m;
    long counts[kCalls] = {};
    std::vector<FailRule> rules[kCalls];
    std::vector<ShortRule> shortSends;
    std::uint32_t substitute = 0;
    bool virtualSleep = false;
    std::vector<DWORD> sleeps;
    // Negative means no fixed answer; this works because the PEER_ values start at 0.
    int peerResult = -1;
    unsigned long peerOwner = 0;
};

// Never destroyed: platform calls may run on other threads during exit.
State& S() {
    static State* s = new State;
    return *s;
}

}  // namespace

void Fail(Call call, int error, int nth, int times) {
    if (call >= Call::kCount) return;
    if (nth < 1) nth = 1;
    State& s = S();
    std::lock_guard<std::mutex> lock(s.m);
    int i = static_cast<int>(call);
    // Turns the caller's "nth from now" into absolute call numbers: after 3 calls, nth 2 and times
    // 2 give first 5 and last 6. With times 0 or less, last is 0 and the rule never ends.
    long first = s.counts[i] + nth;
    long last = times <= 0 ? 0 : first + times - 1;
    s.rules[i].push_back({first, last, error});
}

void ShortSend(int nth, int bytes) {
    if (nth < 1) nth = 1;
    State& s = S();
    std::lock_guard<std::mutex> lock(s.m);
    s.shortSends.push_back({s.counts[static_cast<int>(Call::send)] + nth, bytes < 0 ? 0 : bytes});
}

int Calls(Call call) {
    if (call >= Call::kCount) return 0;
    State& s = S();
    std::lock_guard<std::mutex> lock(s.m);
    return static_cast<int>(s.counts[static_cast<int>(call)]);
}

int OpenStartups() { return plat::detail::OpenStartups(); }

void SubstituteHostAddress(std::uint32_t addrNetworkOrder) {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.m);
    s.substitute = addrNetworkOrder;
}

void VirtualSleep(bool on) {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.m);
    s.virtualSleep = on;
}

// Returns a copy made under the lock, so the caller can walk it while other threads go on
// recording.
std::vector<DWORD> Sleeps() {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.m);
    return s.sleeps;
}

void PeerOwnerIs(int result, unsigned long owner) {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.m);
    s.peerResult = result;
    s.peerOwner = owner;
}

// Counts and rules are cleared under one lock because rules hold absolute call numbers: one left
// behind would match again once the count restarted from 1.
void Reset() {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.m);
    for (int i = 0; i < kCalls; ++i) {
        s.counts[i] = 0;
        s.rules[i].clear();
    }
    s.shortSends.clear();
    s.substitute = 0;
    s.virtualSleep = false;
    s.sleeps.clear();
    s.peerResult = -1;
    s.peerOwner = 0;
}

namespace detail {

bool Check(Call call, int* error, int* shortBytes) {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.m);
    int i = static_cast<int>(call);
    // Counted before any rule is looked at, so failed calls use up numbers too and the first call
    // is number 1.
    long n = ++s.counts[i];
    if (shortBytes) {
        *shortBytes = -1;
        // No early exit: of several rules for the same send, the one added last wins.
        for (const ShortRule& r : s.shortSends)
            if (r.at == n) *shortBytes = r.bytes;
    }
    // Here the first matching rule in order of adding decides the error. A failure outranks a
    // short send, since the caller then returns before using the byte count.
    for (const FailRule& r : s.rules[i]) {
        if (n >= r.first && (r.last == 0 || n <= r.last)) {
            *error = r.error;
            return true;
        }
    }
    return false;
}

std::uint32_t SubstituteAddress() {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.m);
    return s.substitute;
}

// Leaves both outputs untouched when it returns false.
bool PeerOwnerOverride(int* result, unsigned long* owner) {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.m);
    if (s.peerResult < 0) return false;
    *result = s.peerResult;
    *owner = s.peerOwner;
    return true;
}

bool RecordSleep(DWORD ms) {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.m);
    s.sleeps.push_back(ms);
    return s.virtualSleep;
}

}  // namespace detail
}  // namespace faults
}  // namespace plat
