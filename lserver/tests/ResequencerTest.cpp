// Each origin's publications judged in its order: a late one fills its gap
// before what came after it; a gap that stays is given up after the wait.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Resequencer.h"

using lsrv::Resequencer;

namespace {

std::vector<std::string> Payloads(const std::vector<Resequencer::Item>& items) {
    std::vector<std::string> out;
    for (auto& i : items) out.push_back(i.n.text);
    return out;
}

lsrv::NetNotification Note(const std::string& origin, uint64_t seq) {
    lsrv::NetNotification n;
    n.origin = origin;
    n.seq = seq;
    n.text = origin + std::to_string(seq);
    return n;
}

}  // namespace

TEST(Resequencer, LateOnesFillTheirGapFirstAndGapsThatStayAreGivenUp) {
    using namespace std::chrono;
    const auto t0 = Resequencer::Clock::now();
    Resequencer r(seconds(2));
    std::vector<Resequencer::Item> out;
    auto push = [&](const std::string& origin, uint64_t seq, milliseconds at) {
        r.Push("t", Note(origin, seq), t0 + at, &out);
    };
    push("a", 10, 0ms);  // the first of an origin passes and sets the order
    push("a", 11, 0ms);
    push("a", 13, 0ms);  // 12 missing: waits
    push("b", 5, 0ms);   // other origins do not wait for it
    push("a", 15, 0ms);
    EXPECT_EQ(Payloads(out), (std::vector<std::string>{"a10", "a11", "b5"}));
    EXPECT_TRUE(r.Holding());
    EXPECT_EQ(r.NextDeadline(), t0 + 2s);
    out.clear();
    push("a", 12, 100ms);  // the gap filled: it and what follows in a row
    EXPECT_EQ(Payloads(out), (std::vector<std::string>{"a12", "a13"}));
    out.clear();
    push("a", 11, 200ms);  // a repeat is judged at once (and dropped there)
    EXPECT_EQ(Payloads(out), std::vector<std::string>{"a11"});
    out.clear();
    r.Expire(t0 + 1900ms, &out);  // 14 still has time: the wait restarted when 12 came
    EXPECT_TRUE(out.empty());
    r.Expire(t0 + 2100ms, &out);
    EXPECT_EQ(Payloads(out), std::vector<std::string>{"a15"});
    EXPECT_FALSE(r.Holding());
    out.clear();
    push("a", 14, 3s);  // too late: judged as it is
    push("a", 16, 3s);
    push("a", 16 + (1 << 21), 3s);  // far ahead: cannot make the others wait
    EXPECT_EQ(Payloads(out), (std::vector<std::string>{"a14", "a16", "a" + std::to_string(16 + (1 << 21))}));
    EXPECT_FALSE(r.Holding());
}

TEST(Resequencer, WhatItHoldsIsBounded) {
    const auto t0 = Resequencer::Clock::now();
    Resequencer r(std::chrono::seconds(2), 3);
    std::vector<Resequencer::Item> out;
    r.Push("t", Note("a", 1), t0, &out);
    r.Push("u", Note("b", 1), t0, &out);
    r.Push("t", Note("a", 3), t0, &out);
    r.Push("t", Note("a", 4), t0, &out);
    r.Push("u", Note("b", 5), t0 + std::chrono::milliseconds(1), &out);
    out.clear();
    r.Push("u", Note("b", 6), t0 + std::chrono::milliseconds(1), &out);  // a fourth held: the oldest wait gives up
    EXPECT_EQ(Payloads(out), (std::vector<std::string>{"a3", "a4"}));
    EXPECT_TRUE(r.Holding());
    out.clear();
    r.Forget("u");
    EXPECT_FALSE(r.Holding());
}
