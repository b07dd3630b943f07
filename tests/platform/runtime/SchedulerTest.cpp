#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <thread>

#include "platform/runtime/Scheduler.hpp"

using namespace orv::platform;

TEST(SchedulerTest, EveryJobRunsAtTheFirstWholeSecondCheckThenByItsPeriod) {
    boost::asio::thread_pool workers(2);
    Scheduler scheduler(workers);
    std::atomic<int> fast{0}, slow{0};
    std::atomic<long long> firstAtMs{-1};
    scheduler.every("fast", std::chrono::seconds(1), [&] {
        if (fast++ == 0)
            firstAtMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
    });
    scheduler.every("slow", std::chrono::seconds(600), [&] { ++slow; });
    scheduler.start();
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    scheduler.stop();
    // The first check falls on a whole second of the wall clock.
    ASSERT_GE(firstAtMs.load(), 0);
    EXPECT_LT(firstAtMs % 1000, 500);
    EXPECT_GE(fast.load(), 2);
    EXPECT_LE(fast.load(), 4);
    EXPECT_EQ(slow.load(), 1);  // once at the first check, not again within its period
    workers.join();
}

TEST(SchedulerTest, ADueRunStartsWhileThePreviousRunIsStillGoing) {
    boost::asio::thread_pool workers(4);
    Scheduler scheduler(workers);
    std::atomic<int> running{0}, maxRunning{0}, runs{0};
    scheduler.every("busy", std::chrono::seconds(1), [&] {
        int now = ++running;
        int prev = maxRunning.load();
        while (now > prev && !maxRunning.compare_exchange_weak(prev, now)) {}
        ++runs;
        std::this_thread::sleep_for(std::chrono::milliseconds(2200));
        --running;
    });
    scheduler.start();
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    scheduler.stop();
    workers.join();
    EXPECT_GE(maxRunning.load(), 2);
    EXPECT_GE(runs.load(), 2);
}
