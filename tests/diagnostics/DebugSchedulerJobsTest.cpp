// The three periodic jobs on the real scheduler, its clock moved by hand.
#include <gtest/gtest.h>

#include <atomic>

#include "diagnostics/DebugScheduler.hpp"
#include "platform/runtime/Scheduler.hpp"
#include "support/ControllerFixtures.hpp"
#include "support/Eventually.hpp"
#include "support/LogCapture.hpp"
#include "support/ManualClock.hpp"

namespace orv::diagnostics_test {
namespace {

using namespace std::chrono_literals;
using diagnostics::DebugScheduler;

// Checks when the periodic jobs run by stepping a manual clock under the real scheduler and
// counting log lines. The jobs run on the pool's workers, so each step is followed by a wait until
// the expected line appears. The heartbeat comes every 15 minutes, the two monitors every hour,
// and all share one DebugScheduler that the supplier makes at the first run.
TEST(DebugSchedulerJobsTest, AllThreeRunAtTheFirstCheckThenByTheirPeriods) {
    test::LogCapture logs;
    test::TestConfig config({});
    test::CommandPath path(config.config());
    // Starts 400 ms into a second, so the 600 ms step below lands on a whole one.
    test::ManualClock clock(std::chrono::system_clock::time_point(1'700'000'000s) + 400ms);
    platform::Scheduler scheduler(path.executors.workers(), clock);
    std::atomic<int> created{0};
    std::unique_ptr<DebugScheduler> instance;
    std::once_flag once;
    DebugScheduler::schedule(scheduler, [&]() -> DebugScheduler& {
        std::call_once(once, [&] {
            ++created;
            instance = std::make_unique<DebugScheduler>(path.provider, path.executors);
        });
        return *instance;
    });
    auto count = [&](const std::string& s) { return logs.count(s); };
    auto advance = [&](std::chrono::milliseconds d) {
        // The clock moves before the wake, so that the woken scheduler sees the new time.
        clock.advance(d);
        scheduler.wake();
    };
    scheduler.start();
    EXPECT_EQ(created, 0) << "nothing is made before the first run";
    advance(600ms);  // the first check, on the whole second
    ASSERT_TRUE(test::eventually([&] {
        return count("Heavy is the CRON #1") == 1 && count("=== MONITORING EVENT LOOPS ===") == 1 &&
               count("WARNING : Workers/Executors blocked: ") == 1;
    })) << logs.text();
    EXPECT_EQ(created, 1);
    advance(15min);
    ASSERT_TRUE(test::eventually([&] { return count("Heavy is the CRON #2") == 1; }));
    EXPECT_EQ(count("=== MONITORING THREADS STATES ==="), 1u);
    // Run 1 is at minute 0 and run 2 at 15, so runs 3, 4 and 5 fall at 30, 45 and 60. Waiting for
    // each number keeps the steps from overtaking a run.
    for (int run : {3, 4, 5}) {
        advance(15min);
        ASSERT_TRUE(test::eventually([&] { return count("Heavy is the CRON #" + std::to_string(run)) == 1; }));
    }
    // An hour after the first check.
    ASSERT_TRUE(test::eventually([&] {
        return count("=== MONITORING EVENT LOOPS ===") == 2 && count("=== MONITORING THREADS STATES ===") == 2;
    })) << logs.text();
    // Comes while the supplier's locals still exist: instance and once are declared after the
    // scheduler and are destroyed before it.
    scheduler.stop();
    EXPECT_EQ(created, 1);
}

}  // namespace
}  // namespace orv::diagnostics_test
