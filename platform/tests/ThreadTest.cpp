/*
 * Drives plat's Win32-style thread calls with small routines that report through a shared Probe. A
 * test starts a routine on a new thread, then waits on the handle or polls a flag before judging
 * what ran. Stopping a running thread is cooperative: TerminateThread marks it, and the routine
 * notices through ThreadStopRequested and ends itself. The Probe lives in the fixture, so a test
 * must see its thread's last touch before it returns. The final test checks that the processor
 * count follows a thread's affinity.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#if defined(__linux__)
#include <sched.h>
#endif

#include "platform/Faults.h"
#include "platform/Platform.h"

using namespace std::chrono_literals;

namespace {

// Written on one thread and read on another, hence the atomics. Each test gets a new fixture
// object, so the flags start out false.
struct Probe {
    std::atomic<bool> ran{false};
    std::atomic<bool> release{false};
    std::atomic<bool> afterExit{false};
    std::atomic<bool> sawStop{false};
    std::atomic<bool> finished{false};
    std::atomic<plat::DWORD> id{0};
};

plat::DWORD Record(void* p) {
    auto* probe = static_cast<Probe*>(p);
    // Stored before ran, so whoever sees ran set also sees the id.
    probe->id = plat::GetCurrentThreadId();
    probe->ran = true;
    return 0;
}

plat::DWORD WaitForRelease(void* p) {
    auto* probe = static_cast<Probe*>(p);
    probe->ran = true;
    // Gives up after 5000 sleeps, at least 5 s, so a test that fails before releasing it does not
    // leave the thread waiting for good.
    for (int i = 0; i < 5000 && !probe->release; ++i) std::this_thread::sleep_for(1ms);
    probe->finished = true;  // its last touch of the probe
    return 0;
}

plat::DWORD ExitEarly(void* p) {
    auto* probe = static_cast<Probe*>(p);
    probe->ran = true;
    // Ends the thread inside the call; the store after it exists to reveal a call that returned.
    plat::ExitThread(7);
    probe->afterExit = true;  // must never run
    return 0;
}

// A routine that, like the library, looks for a stop request whenever it
// regains control, and ends itself then.
plat::DWORD RunUntilStopped(void* p) {
    auto* probe = static_cast<Probe*>(p);
    probe->ran = true;
    for (int i = 0; i < 5000; ++i) {
        if (plat::ThreadStopRequested()) {
            // Recorded before ExitThread, since nothing after that call runs.
            probe->sawStop = true;
            plat::ExitThread(0);
        }
        std::this_thread::sleep_for(1ms);
    }
    // Reached when no stop request came within the limit; sawStop then stays false.
    return 1;
}

bool EventuallyTrue(const std::atomic<bool>& flag) {
    for (int i = 0; i < 5000 && !flag; ++i) std::this_thread::sleep_for(1ms);
    // Reads the flag once more, so running out of time gives false unless it was set at the last
    // moment.
    return flag;
}

class ThreadTest : public ::testing::Test {
protected:
    void SetUp() override { plat::faults::Reset(); }
    Probe probe;
};

TEST_F(ThreadTest, SuspendedThreadRunsOnlyOnceResumed) {
    plat::DWORD tid = 0;
    plat::HANDLE h = plat::CreateThread(nullptr, 0, Record, &probe, plat::CREATE_SUSPENDED, &tid);
    ASSERT_NE(h, nullptr);
    // Gives a thread that wrongly started at once time to show itself.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(probe.ran);
    // The result is the suspend count before the call: 1 for a thread created suspended, 0 for one
    // already running.
    EXPECT_EQ(plat::ResumeThread(h), 1u);
    ASSERT_EQ(plat::WaitForSingleObject(h, 5000), plat::WAIT_OBJECT_0);
    EXPECT_TRUE(probe.ran);
    // The id it was created with is the one it sees, and nobody else has it.
    EXPECT_NE(tid, 0u);
    EXPECT_EQ(probe.id.load(), tid);
    EXPECT_NE(plat::GetCurrentThreadId(), tid);
    EXPECT_EQ(plat::GetCurrentThreadId(), plat::GetCurrentThreadId());
    // An ended thread cannot be resumed; the handle stays valid till closed.
    EXPECT_EQ(plat::ResumeThread(h), static_cast<plat::DWORD>(-1));
    // A zero timeout only polls, and an ended thread's handle stays signalled however often it is
    // waited on.
    EXPECT_EQ(plat::WaitForSingleObject(h, 0), plat::WAIT_OBJECT_0);
    EXPECT_EQ(plat::CloseHandle(h), plat::TRUE);
}

TEST_F(ThreadTest, WaitTimesOutThenSeesTheEnd) {
    plat::HANDLE h = plat::CreateThread(nullptr, 0, WaitForRelease, &probe, 0, nullptr);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(plat::ResumeThread(h), 0u);  // not suspended
    // The routine cannot finish before release is set, so this wait must run out.
    EXPECT_EQ(plat::WaitForSingleObject(h, 50), plat::WAIT_TIMEOUT);
    probe.release = true;
    EXPECT_EQ(plat::WaitForSingleObject(h, plat::INFINITE), plat::WAIT_OBJECT_0);
    EXPECT_EQ(plat::CloseHandle(h), plat::TRUE);
    // A closed handle is gone for every call.
    EXPECT_EQ(plat::CloseHandle(h), plat::FALSE);
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_INVALID_HANDLE);
    // Each call reports the dead handle in its own way: WAIT_FAILED, -1 or FALSE.
    EXPECT_EQ(plat::WaitForSingleObject(h, 0), plat::WAIT_FAILED);
    EXPECT_EQ(plat::ResumeThread(h), static_cast<plat::DWORD>(-1));
    EXPECT_EQ(plat::TerminateThread(h, 0), plat::FALSE);
}

TEST_F(ThreadTest, HandleClosedWhileTheThreadRunsIsHarmless) {
    plat::HANDLE h = plat::CreateThread(nullptr, 0, WaitForRelease, &probe, 0, nullptr);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(EventuallyTrue(probe.ran));
    EXPECT_EQ(plat::CloseHandle(h), plat::TRUE);
    probe.release = true;  // ends on its own, detached
    // With the handle closed there is nothing to wait on, so the flag shows when the thread is
    // done with the probe.
    EXPECT_TRUE(EventuallyTrue(probe.finished));
}

TEST_F(ThreadTest, ExitThreadSkipsTheRestOfTheRoutine) {
    plat::HANDLE h = plat::CreateThread(nullptr, 0, ExitEarly, &probe, 0, nullptr);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(plat::WaitForSingleObject(h, 5000), plat::WAIT_OBJECT_0);
    EXPECT_TRUE(probe.ran);
    // Conclusive because the wait above saw the thread end.
    EXPECT_FALSE(probe.afterExit);
    EXPECT_EQ(plat::CloseHandle(h), plat::TRUE);
}

TEST_F(ThreadTest, TerminatingASuspendedThreadEndsItBeforeItRuns) {
    plat::HANDLE h = plat::CreateThread(nullptr, 0, Record, &probe, plat::CREATE_SUSPENDED, nullptr);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(plat::TerminateThread(h, 0), plat::TRUE);
    // The end is signalled even though the routine was never entered.
    ASSERT_EQ(plat::WaitForSingleObject(h, 5000), plat::WAIT_OBJECT_0);
    EXPECT_EQ(plat::ResumeThread(h), static_cast<plat::DWORD>(-1));
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(probe.ran);
    EXPECT_EQ(plat::CloseHandle(h), plat::TRUE);
}

TEST_F(ThreadTest, TerminatingARunningThreadMarksItWithoutBlocking) {
    plat::HANDLE h = plat::CreateThread(nullptr, 0, RunUntilStopped, &probe, 0, nullptr);
    ASSERT_NE(h, nullptr);
    // Makes sure the routine is already running, so this is not the case of a thread ended before
    // its start.
    ASSERT_TRUE(EventuallyTrue(probe.ran));
    EXPECT_FALSE(plat::ThreadStopRequested());  // not on this thread

    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(plat::TerminateThread(h, 0), plat::TRUE);
    // Left alone, the routine loops for at least 5 s, so a call that waited for its natural end
    // would miss this limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    // The handle outlives the marked thread's end, and the end is observable.
    EXPECT_EQ(plat::CloseHandle(h), plat::TRUE);
    // sawStop is the routine's last touch of the probe, so the test may end once it is set.
    EXPECT_TRUE(EventuallyTrue(probe.sawStop));
}

TEST_F(ThreadTest, MarkedThreadCanBeWaitedFor) {
    plat::HANDLE h = plat::CreateThread(nullptr, 0, RunUntilStopped, &probe, 0, nullptr);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(EventuallyTrue(probe.ran));
    EXPECT_EQ(plat::TerminateThread(h, 0), plat::TRUE);
    EXPECT_EQ(plat::WaitForSingleObject(h, 5000), plat::WAIT_OBJECT_0);
    EXPECT_TRUE(probe.sawStop);
    EXPECT_EQ(plat::TerminateThread(h, 0), plat::TRUE);  // already ended: nothing to do
    EXPECT_EQ(plat::CloseHandle(h), plat::TRUE);
}

TEST(ThreadIdTest, ThreadsNotMadeHereGetUniqueIds) {
    plat::DWORD a = 0, b = 0;
    // One thread may be over before the other asks, so an ended thread's id must not be handed out
    // again. The joins make the plain variables readable here.
    std::thread t1([&] { a = plat::GetCurrentThreadId(); });
    std::thread t2([&] { b = plat::GetCurrentThreadId(); });
    t1.join();
    t2.join();
    EXPECT_NE(a, 0u);
    EXPECT_NE(b, 0u);
    EXPECT_NE(a, b);
    EXPECT_NE(a, plat::GetCurrentThreadId());
}

}  // namespace

#if defined(__linux__)
// The count follows the affinity, not the machine: a process started on
// two cores (taskset) must not behave as if it had all of them.
TEST(Threads, UsableProcessorsFollowTheAffinity) {
    const unsigned all = plat::UsableProcessors();
    EXPECT_GE(all, 1u);
    unsigned pinned = 0;
    // Pid 0 means the calling thread, so pinning a separate thread leaves the test's own affinity
    // as it was.
    std::thread t([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        cpu_set_t mine;
        CPU_ZERO(&mine);
        ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
        // Picks the first core this thread may use; core 0 could lie outside the allowed set, and
        // pinning to it would fail.
        for (int c = 0; c < CPU_SETSIZE; ++c)
            if (CPU_ISSET(c, &mine)) {
                CPU_SET(c, &one);
                break;
            }
        ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
        // Asked on the pinned thread after an earlier call, so a count remembered from before
        // would be wrong. If an assertion above leaves the lambda early, pinned stays 0 and the
        // final check fails too.
        pinned = plat::UsableProcessors();
    });
    t.join();
    EXPECT_EQ(pinned, 1u);
}
#endif
