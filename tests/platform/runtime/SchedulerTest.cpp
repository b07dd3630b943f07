/*
 * Drives the scheduler with a hand-moved clock, so that periods of seconds pass without real
 * waiting. Jobs are registered, the scheduler is started, and each clock step is followed by a
 * wake that makes it look at the time again. Runs happen on a separate worker pool, so results are
 * polled for and kept in atomics.
 */
#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <future>

#include "platform/runtime/Scheduler.hpp"
#include "support/Eventually.hpp"
#include "support/ManualClock.hpp"

using namespace orv::platform;
using namespace std::chrono_literals;
using orv::test::eventually;
using orv::test::ManualClock;

namespace {

// A whole second of the wall clock.
const auto kWholeSecond = std::chrono::system_clock::time_point(1'700'000'000s);

// Moves the clock and lets the scheduler see it.
void advance(ManualClock& clock, Scheduler& scheduler, std::chrono::milliseconds d) {
    // The clock moves first; a wake before it would only show the scheduler the old time.
    clock.advance(d);
    scheduler.wake();
}

}  // namespace

TEST(SchedulerTest, EveryJobRunsAtTheFirstWholeSecondCheckThenByItsPeriod) {
    boost::asio::thread_pool workers(2);
    // The next whole second is 700 ms away. The steps of 699 ms and 1 ms below stop just short of
    // it and then land on it, so a run at the first step would record a time ending in 999.
    ManualClock clock(kWholeSecond + 300ms);
    Scheduler scheduler(workers, clock);
    std::atomic<int> fast{0}, slow{0};
    std::atomic<long long> firstAtMs{-1};
    std::atomic<bool> onWorkers{true};
    scheduler.every("fast", std::chrono::seconds(1), [&] {
        if (!workers.get_executor().running_in_this_thread()) onWorkers = false;
        if (fast++ == 0) firstAtMs = clock.millis();
    });
    scheduler.every("slow", std::chrono::seconds(600), [&] { ++slow; });
    scheduler.start();
    advance(clock, scheduler, 699ms);
    advance(clock, scheduler, 1ms);
    ASSERT_TRUE(eventually([&] { return fast == 1 && slow == 1; }));
    // The first check falls on a whole second of the wall clock.
    ASSERT_GE(firstAtMs.load(), 0);
    EXPECT_EQ(firstAtMs % 1000, 0);
    // Waiting for the run after each step keeps two seconds from passing before the scheduler has
    // seen the first.
    for (int expected : {2, 3}) {
        advance(clock, scheduler, 1000ms);
        ASSERT_TRUE(eventually([&] { return fast == expected; }));
    }
    scheduler.stop();
    workers.join();
    EXPECT_GE(fast.load(), 2);
    EXPECT_LE(fast.load(), 4);
    EXPECT_EQ(slow.load(), 1);  // once at the first check, not again within its period
    EXPECT_TRUE(onWorkers.load());
}

TEST(SchedulerTest, ADueRunStartsWhileThePreviousRunIsStillGoing) {
    boost::asio::thread_pool workers(4);
    // Starting on a whole second makes the first check due at once, without moving the clock.
    ManualClock clock(kWholeSecond);
    Scheduler scheduler(workers, clock);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> running{0}, maxRunning{0}, runs{0};
    scheduler.every("busy", std::chrono::seconds(1), [&, released] {
        int now = ++running;
        int prev = maxRunning.load();
        // Raises the maximum without losing a higher value from another thread: a failed exchange
        // reloads prev, and the loop ends once prev is no longer below now.
        while (now > prev && !maxRunning.compare_exchange_weak(prev, now)) {
        }
        ++runs;
        released.wait();
        --running;
    });
    scheduler.start();
    ASSERT_TRUE(eventually([&] { return runs == 1; }));
    advance(clock, scheduler, 1000ms);
    // The result is only stored here and checked after the release, because the blocked runs must
    // be let go before workers.join() can return.
    const bool second = eventually([&] { return runs == 2; });
    release.set_value();
    scheduler.stop();
    workers.join();
    EXPECT_TRUE(second);
    EXPECT_GE(maxRunning.load(), 2);
    EXPECT_GE(runs.load(), 2);
}

TEST(SchedulerTest, StopEndsTheWaitForACheckThatNeverComes) {
    boost::asio::thread_pool workers(1);
    // With 998 ms added, the clock stands 1 ms short of the next whole second.
    ManualClock clock(kWholeSecond + 1ms);
    std::atomic<int> runs{0};
    {
        Scheduler scheduler(workers, clock);
        scheduler.every("job", std::chrono::seconds(1), [&] { ++runs; });
        scheduler.start();
        advance(clock, scheduler, 998ms);
        scheduler.stop();  // returns although the clock never reaches the first check
    }
    workers.join();
    EXPECT_EQ(runs.load(), 0);
}
