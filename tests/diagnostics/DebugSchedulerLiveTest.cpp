// The monitors on this process's own threads.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <future>
#include <thread>

#include "diagnostics/DebugScheduler.hpp"
#include "platform/log/ThreadName.hpp"
#include "platform/threads/DiagMutex.hpp"
#include "platform/threads/ThreadRegistry.hpp"
#include "support/ControllerFixtures.hpp"
#include "support/Eventually.hpp"
#include "support/LogCapture.hpp"

namespace orv::diagnostics_test {
namespace {

using diagnostics::DebugScheduler;

class DebugSchedulerLiveTest : public ::testing::Test {
protected:
    // The pools' threads name themselves once they run: wait for all of them. The blocking and
    // fork-join pools start theirs with their first use.
    void SetUp() override {
        path_.executors.blocking();
        boost::asio::post(path_.executors.forkJoin(), [] {});
        ASSERT_TRUE(test::eventually([this] {
            std::size_t loops = 0, pools = 0;
            for (const auto& t : platform::ThreadRegistry::instance().takeSnapshot()) {
                loops += t.name.rfind(DebugScheduler::kEventLoopPrefix, 0) == 0;
                pools += t.name == "executor-thread-3" || t.name == "blocking-thread-0" ||
                         t.name == "ForkJoinPool.commonPool-worker-0";
            }
            return loops == path_.executors.eventLoopCount() && pools == 3;
        }));
    }

    test::LogCapture logs_;
    test::TestConfig config_{{}};
    test::CommandPath path_{config_.config()};
    DebugScheduler scheduler_{path_.provider, path_.executors};
};

TEST_F(DebugSchedulerLiveTest, IdleEventLoopsAllReadRunnable) {
    const auto mark = logs_.mark();
    scheduler_.monitorEventLoops();
    const auto status = logs_.find(mark, "DEBUG", "  eventloop-thread-");
    ASSERT_EQ(status.size(), path_.executors.eventLoopCount()) << logs_.text();
    for (const auto& line : status) EXPECT_NE(line.find(": [RUNNABLE]"), std::string::npos) << line;
    EXPECT_TRUE(logs_.find(mark, "DEBUG", "EVENT LOOPS BLOCKED").empty());
}

TEST_F(DebugSchedulerLiveTest, TheCensusCountsTheIdlePoolThreadsAndSamplesThem) {
    const std::string prefix = "WARNING : Workers/Executors blocked: ";
    // Threads the fixture just started may not have parked yet: take the census until they have.
    auto mark = logs_.mark();
    int idle = 0;
    test::eventually([&] {
        mark = logs_.mark();
        scheduler_.monitorThreads();
        const auto count = logs_.find(mark, "DEBUG", prefix);
        idle = count.size() == 1 ? std::stoi(count[0].substr(prefix.size())) : 0;
        return idle > 5;
    });
    // Small pools still hold more than five idle threads (the internal blocking pool alone).
    EXPECT_GT(idle, 5);
    EXPECT_EQ(logs_.find(mark, "DEBUG", "Thread: ").size(), 3u);
    EXPECT_EQ(logs_.find(mark, "DEBUG", "DEADLOCK DETECTED!").size(), 0u);
    const auto threads = logs_.find(mark, "DEBUG", "[" + platform::ThreadName::get() + "] Threads: ");
    ASSERT_EQ(threads.size(), 1u);
}

TEST_F(DebugSchedulerLiveTest, TwoDiagMutexesHeldCrosswiseAreReportedAsADeadlock) {
    // The two threads never get out; they and their locks are left to the process's end.
    auto* a = new platform::DiagMutex("first");
    auto* b = new platform::DiagMutex("second");
    auto crosswise = [](const char* name, platform::DiagMutex* mine, platform::DiagMutex* other, std::promise<void>& held,
                        std::shared_future<void> otherHeld) {
        std::thread([=, &held] {
            platform::ThreadName::set(name);
            mine->lock();
            held.set_value();
            otherHeld.wait();
            other->lock();
        }).detach();
    };
    std::promise<void> aHeld, bHeld;
    auto aReady = aHeld.get_future().share();
    auto bReady = bHeld.get_future().share();
    crosswise("crosswise-1", a, b, aHeld, bReady);
    crosswise("crosswise-2", b, a, bHeld, aReady);
    auto& registry = platform::ThreadRegistry::instance();
    ASSERT_TRUE(test::eventually([&] { return registry.findDeadlockedThreads().size() == 2; }));
    auto names = registry.findDeadlockedThreads();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"crosswise-1", "crosswise-2"}));
    const auto mark = logs_.mark();
    scheduler_.monitorThreads();
    EXPECT_EQ(logs_.find(mark, "DEBUG", "DEADLOCK DETECTED!").size(), 1u);
    EXPECT_EQ(logs_.find(mark, "DEBUG", "  BLOCKED: ").size(), 1u) << logs_.text();
}

}  // namespace
}  // namespace orv::diagnostics_test
