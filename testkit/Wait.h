// Waiting with a bound: every wait of the tests ends, by the event or by
// its time.
#ifndef TESTKIT_WAIT_H
#define TESTKIT_WAIT_H

#include <chrono>
#include <functional>

namespace tk {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

// Polls a condition until it holds or the bound passes.
bool WaitUntil(const std::function<bool()>& cond, Ms bound = Ms(5000));

// What is left of a bound that ends at `end`, never negative.
Ms Left(Clock::time_point end);

}  // namespace tk

#endif
