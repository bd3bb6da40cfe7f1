/*
 * Tests a condition at least once, then about every 2 ms until a steady-clock deadline; Left cuts
 * remainders under 1 ms to zero.
 */
#include "testkit/Wait.h"

#include <thread>

namespace tk {

bool WaitUntil(const std::function<bool()>& cond, Ms bound) {
    const auto end = Clock::now() + bound;
    while (!cond()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(Ms(2));
    }
    return true;
}

Ms Left(Clock::time_point end) {
    auto left = std::chrono::duration_cast<Ms>(end - Clock::now());
    return left.count() > 0 ? left : Ms(0);
}

}  // namespace tk
