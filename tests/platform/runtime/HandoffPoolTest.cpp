/*
 * Posts plain items and coroutines to the pool and checks that work is neither lost nor repeated,
 * runs on the pool's named threads, and is dropped once the pool stops. Atomics count the runs,
 * while promises and a shared future fix the order of events in the stop test.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <set>

#include "platform/log/ThreadName.hpp"
#include "platform/runtime/HandoffPool.hpp"

using orv::platform::HandoffPool;
namespace asio = boost::asio;

namespace {

// Items posted from many threads at once, with pauses long enough for the pool's threads to
// fall asleep in between, each run exactly once.
TEST(HandoffPoolTest, EveryItemRunsExactlyOnceWhetherThreadsSpinOrSleep) {
    HandoffPool pool(3, "handoff-");
    constexpr int kPosters = 4, kEach = 5000;
    std::vector<std::atomic<int>> runs(kPosters * kEach);
    std::atomic<int> done{0};
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p)
        posters.emplace_back([&, p] {
            for (int i = 0; i < kEach; ++i) {
                // The index is computed when the item is posted and captured by value: poster 2 at
                // i = 7 marks slot 10007. By the time the item runs, i has moved on.
                asio::post(pool.get_executor(), [&, k = p * kEach + i] {
                    runs[k].fetch_add(1);
                    done.fetch_add(1);
                });
                if (i % 1000 == 999) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    for (auto& t : posters) t.join();
    // Polls for at most 2000 times 5 ms, about ten seconds, so a lost item fails the test instead
    // of hanging it.
    for (int i = 0; i < 2000 && done.load() < kPosters * kEach; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(done.load(), kPosters * kEach);
    // The total alone could hide one lost item behind another that ran twice.
    for (auto& r : runs) EXPECT_EQ(r.load(), 1);
}

// A coroutine handed over from an event loop runs on the pool and its result comes back.
TEST(HandoffPoolTest, CoroutinesRunOnThePoolAndReturn) {
    HandoffPool pool(2, "handoff-", 7);
    asio::io_context loop;
    auto hop = [&]() -> asio::awaitable<std::string> {
        co_return co_await asio::co_spawn(
            pool.get_executor(), []() -> asio::awaitable<std::string> { co_return orv::platform::ThreadName::get(); },
            asio::use_awaitable);
    };
    std::set<std::string> names;
    for (int i = 0; i < 50; ++i) {
        auto f = asio::co_spawn(loop, hop(), asio::use_future);
        // An io_context that ran out of work stays stopped, and run() would return at once without
        // this.
        loop.restart();
        loop.run();
        names.insert(f.get());
    }
    // Two threads numbered from 7 give these two names; one thread may happen to take every hop.
    for (const auto& n : names) EXPECT_TRUE(n == "handoff-7" || n == "handoff-8") << n;
}

TEST(HandoffPoolTest, StopEndsTheThreadsAndDropsWhatIsQueued) {
    std::atomic<int> ran{0};
    std::promise<void> release;
    auto gate = release.get_future().share();
    {
        HandoffPool pool(1, "handoff-");
        std::promise<void> started;
        asio::post(pool.get_executor(), [&, gate] {
            started.set_value();
            gate.wait();
            ran.fetch_add(1);
        });
        // Once the only thread is held inside the first item, the ten items posted next can only
        // queue.
        started.get_future().wait();
        for (int i = 0; i < 10; ++i) asio::post(pool.get_executor(), [&] { ran.fetch_add(100); });
        // Another thread opens the gate, since this one is inside stop() by then. The 20 ms let
        // stop() begin first.
        std::thread releaser([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            release.set_value();
        });
        pool.stop();
        releaser.join();
        asio::post(pool.get_executor(), [&] { ran.fetch_add(100); });  // after stop: dropped
    }
    EXPECT_EQ(ran.load(), 1);
}

}  // namespace
