// The registry on real threads: states from instrumented waits, pool idling and locks, frames,
// counts and the deadlock check.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/log/ThreadName.hpp"
#include "platform/runtime/Executors.hpp"
#include "platform/threads/DiagMutex.hpp"
#include "platform/threads/DiagScope.hpp"
#include "platform/threads/ThreadRegistry.hpp"
#include "support/Eventually.hpp"
#include "support/SmallExecutors.hpp"

namespace orv::platform_test {
namespace {

using namespace std::chrono_literals;
using platform::DiagMutex;
using platform::DiagScope;
using platform::ThreadInfo;
using platform::ThreadRegistry;
using platform::ThreadState;

// Returns a copy of the first entry with this name, so the tests give their threads distinct
// names.
std::optional<ThreadInfo> find(const std::string& name) {
    for (auto& t : ThreadRegistry::instance().takeSnapshot())
        if (t.name == name) return t;
    return std::nullopt;
}

// Polls, because the thread reaches the state in its own time. False means it was not seen there
// before eventually() gave up.
bool reads(const std::string& name, ThreadState state) {
    return test::eventually([&] {
        const auto t = find(name);
        return t && t->state == state;
    });
}

// A wait the test ends by hand.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    void release() {
        {
            // The flag changes under the mutex, so the change cannot fall between a waiter's check
            // of it and its going to sleep, which would lose the notification. A release before
            // the wait works too, as the waiter checks the flag first.
            std::lock_guard l(m);
            open = true;
        }
        cv.notify_all();
    }
};

struct Parker {
    static void park(Gate& gate) {
        // Two scopes in one function give two frames with the same name and different lines. Both
        // are opened before the lock, so the thread already reads WAITING while it takes the
        // mutex.
        const DiagScope operation;
        const DiagScope waiting(ThreadState::WAITING);
        std::unique_lock l(gate.m);
        gate.cv.wait(l, [&] { return gate.open; });
    }
    static void parkFor(Gate& gate) {
        const DiagScope waiting(ThreadState::TIMED_WAITING);
        std::unique_lock l(gate.m);
        // The limit is far longer than the test needs; the gate is meant to end the wait, not the
        // timeout.
        gate.cv.wait_for(l, 60s, [&] { return gate.open; });
    }
};

TEST(ThreadRegistryTest, AThreadParkedInAnInstrumentedWaitReadsWaitingWithItsFrames) {
    Gate gate;
    std::thread t([&] {
        // Longer than the 15 characters Linux keeps for a thread name, so finding it in full shows
        // that the registry does not rely on the kernel's copy.
        platform::ThreadName::set("parked-worker-with-a-long-name");
        Parker::park(gate);
    });
    ASSERT_TRUE(reads("parked-worker-with-a-long-name", ThreadState::WAITING));
    const auto info = find("parked-worker-with-a-long-name");
    ASSERT_EQ(info->stack.size(), 2u);
    // Innermost first: the wait, then the operation around it.
    for (const auto& f : info->stack) {
        EXPECT_EQ(f.className, "orv::platform_test::{anonymous}::Parker");
        EXPECT_EQ(f.functionName, "park");
        EXPECT_EQ(f.text.rfind("orv::platform_test::{anonymous}::Parker::park(ThreadRegistryTest.cpp:", 0), 0u) << f.text;
    }
    // This compares text, which agrees with the line order only while both line numbers have the
    // same number of digits: "9)" sorts after "10)".
    EXPECT_GT(info->stack[0].text, info->stack[1].text);  // the later line
    gate.release();
    t.join();
    EXPECT_FALSE(find("parked-worker-with-a-long-name")) << "a thread that ended leaves the registry";
}

TEST(ThreadRegistryTest, ARenameInsideAnOpenScopeKeepsTheScopeSafe) {
    Gate gate;
    std::thread t([&] {
        platform::ThreadName::set("before-rename");
        {
            // Opened under the old name and closed under the new one. Its end must not take a
            // frame from the new name's stack, so the two frames of park() are expected later.
            const DiagScope outer;
            platform::ThreadName::set("after-rename");
        }
        Parker::park(gate);
    });
    ASSERT_TRUE(reads("after-rename", ThreadState::WAITING));
    EXPECT_FALSE(find("before-rename"));
    EXPECT_EQ(find("after-rename")->stack.size(), 2u) << "only the scopes opened under the new name";
    gate.release();
    t.join();
}

TEST(ThreadRegistryTest, ATimedWaitReadsTimedWaitingAndTheStateComesBack) {
    Gate gate;
    std::promise<ThreadState> after;
    std::thread t([&] {
        platform::ThreadName::set("timed-waiter");
        Parker::parkFor(gate);
        // Read after parkFor() has returned, when its scope has closed and must have put the
        // earlier state back.
        after.set_value(ThreadRegistry::current()->state());
    });
    EXPECT_TRUE(reads("timed-waiter", ThreadState::TIMED_WAITING));
    gate.release();
    EXPECT_EQ(after.get_future().get(), ThreadState::RUNNABLE);
    t.join();
}

TEST(ThreadRegistryTest, IdleEventLoopsReadRunnableAndIdlePoolThreadsWaiting) {
    platform::Executors executors(test::smallExecutors(3, 2));
    // The blocking and fork-join pools start their threads with their first use.
    executors.blocking();
    // Asking for this pool is not enough to start its threads; it takes a posted task.
    boost::asio::post(executors.forkJoin(), [] {});
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(reads("eventloop-thread-" + std::to_string(i), ThreadState::RUNNABLE));
    // Worker pool, its request side, the internal blocking pool and the fork-join pool.
    for (const char* name :
         {"executor-thread-0", "executor-thread-2", "blocking-thread-0", "ForkJoinPool.commonPool-worker-0"})
        EXPECT_TRUE(reads(name, ThreadState::WAITING)) << name;
    const auto idle = find("executor-thread-0");
    ASSERT_TRUE(idle);
    ASSERT_FALSE(idle->stack.empty());
    // Searching from position 0 makes this a prefix test that leaves the line number open. The
    // last frame is the outermost one.
    EXPECT_EQ(idle->stack.back().text.rfind("boost::asio::thread_pool::attach(Executors.cpp:", 0), 0u)
        << idle->stack.back().text;
    executors.stop();
}

TEST(ThreadRegistryTest, APoolThreadThatSleepsInATaskReadsTimedWaiting) {
    platform::Executors executors(test::smallExecutors(1, 1));
    std::atomic<bool> stop{false};
    // The task opens no DiagScope, so the state cannot come from a mark set by the task itself.
    boost::asio::post(executors.blocking(), [&] {
        while (!stop) std::this_thread::sleep_for(20ms);
    });
    EXPECT_TRUE(test::eventually([&] {
        // Any thread of the blocking pool may take the task, so only the start of the name is
        // compared.
        for (const auto& t : ThreadRegistry::instance().takeSnapshot())
            if (t.name.rfind("blocking-thread-", 0) == 0 && t.state == ThreadState::TIMED_WAITING) return true;
        return false;
    }));
    // The flag is raised first so that the looping task can end before the pool is stopped.
    stop = true;
    executors.stop();
}

TEST(ThreadRegistryTest, ForkJoinFiguresCountTasksAndInstrumentedWaits) {
    auto sizes = test::smallExecutors(1, 1);
    // Two threads are needed for both blocking tasks below to be active at once.
    sizes.forkJoin = 2;
    platform::Executors executors(sizes);
    auto& pool = executors.forkJoin();
    // No thread before the first task: a process that never uses the pool pays for none.
    EXPECT_EQ(pool.aliveCount(), 0);
    boost::asio::post(pool, [] {});
    EXPECT_TRUE(test::eventually([&] { return pool.aliveCount() == executors.forkJoinParallelism(); }));
    // Waits out the warm-up task, so that it cannot be counted among the two active tasks later.
    EXPECT_TRUE(test::eventually([&] { return pool.activeCount() == 0; }));
    Gate plain, instrumented;
    // This wait has no scope around it, so its task still counts as running. With the instrumented
    // one beside it, two tasks are active and one is running.
    boost::asio::post(pool, [&] {
        std::unique_lock l(plain.m);
        plain.cv.wait(l, [&] { return plain.open; });
    });
    boost::asio::post(pool, [&] { Parker::park(instrumented); });
    EXPECT_TRUE(test::eventually([&] { return pool.activeCount() == 2; }));
    EXPECT_EQ(pool.runningCount(), 1) << "the instrumented wait is not running";
    // Both gates open before the pool stops, since neither task can end otherwise.
    plain.release();
    instrumented.release();
    EXPECT_TRUE(test::eventually([&] { return pool.activeCount() == 0; }));
    executors.stop();
    EXPECT_EQ(pool.aliveCount(), 0);
}

TEST(ThreadRegistryTest, AContendedDiagMutexReadsBlocked) {
    DiagMutex m("test lock");
    std::unique_lock held(m);
    std::thread t([&] {
        platform::ThreadName::set("lock-waiter");
        std::lock_guard l(m);
    });
    EXPECT_TRUE(reads("lock-waiter", ThreadState::BLOCKED));
    // A deadlock needs a cycle, and the holder of this lock waits for no other.
    EXPECT_TRUE(ThreadRegistry::instance().findDeadlockedThreads().empty()) << "waiting alone is no deadlock";
    // Must come before join(), because the other thread cannot end until it gets the lock.
    held.unlock();
    t.join();
}

TEST(ThreadRegistryTest, LiveCountFollowsTheKernelAndThePeakStays) {
    auto& registry = ThreadRegistry::instance();
    // A baseline instead of a fixed number, since the process may have other threads already.
    const int before = registry.liveThreadCount();
    Gate gate;
    std::vector<std::thread> extra;
    for (int i = 0; i < 4; ++i) extra.emplace_back([&] { Parker::park(gate); });
    EXPECT_TRUE(test::eventually([&] { return registry.liveThreadCount() >= before + 4; }));
    // Taken while the four extra threads are parked. With 2 threads before, the peak is at least 6
    // and must stay there when the live count falls back to 2.
    const int peak = registry.peakThreadCount();
    EXPECT_GE(peak, before + 4);
    // Unregistered threads are listed too, under the kernel's name.
    EXPECT_GE(static_cast<int>(registry.takeSnapshot().size()), before + 4);
    gate.release();
    for (auto& t : extra) t.join();
    EXPECT_TRUE(test::eventually([&] { return registry.liveThreadCount() == before; }));
    EXPECT_EQ(registry.peakThreadCount(), peak);
}

}  // namespace
}  // namespace orv::platform_test
