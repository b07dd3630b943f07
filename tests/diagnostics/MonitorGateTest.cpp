// One run at a time and a quiet second after each, on a clock moved by hand.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include "diagnostics/MonitorGate.hpp"
#include "support/ManualClock.hpp"

namespace orv::diagnostics_test {
namespace {

using namespace std::chrono_literals;
using diagnostics::MonitorGate;

class MonitorGateTest : public ::testing::Test {
protected:
    // The gate reads this clock, so the quiet second passes when a test calls advance(), not with
    // real time.
    test::ManualClock clock;
    MonitorGate gate{clock};
    std::atomic<int> runs{0};
    void count() { ++runs; }
};

TEST_F(MonitorGateTest, ACallerDuringARunWaitsForItsEndAndRunsNothing) {
    // The two promises pin the order: started tells the test that the first run is inside the
    // gate, and finish holds it there until the test lets go.
    std::promise<void> started;
    std::promise<void> finish;
    std::atomic<bool> ended{false};
    std::thread first([&] {
        EXPECT_TRUE(gate.run([&] {
            started.set_value();
            finish.get_future().wait();
            ended = true;
        }));
    });
    started.get_future().wait();
    auto second = std::async(std::launch::async, [&] {
        const bool ran = gate.run([&] { count(); });
        return std::make_pair(ran, ended.load());
    });
    // The timeout proves that the second caller is blocked, not refused at once. These 50 ms are
    // real time and leave the gate's clock untouched.
    EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout);
    finish.set_value();
    const auto [ran, afterTheEnd] = second.get();
    first.join();
    EXPECT_FALSE(ran);
    EXPECT_TRUE(afterTheEnd);
    EXPECT_EQ(runs, 0);
}

TEST_F(MonitorGateTest, RunsAreOneQuietSecondApart) {
    EXPECT_TRUE(gate.run([&] { count(); }));
    // 999 ms is still within the quiet second; one more makes exactly 1000 ms, which is enough for
    // the next run.
    clock.advance(999ms);
    EXPECT_FALSE(gate.run([&] { count(); }));
    clock.advance(1ms);
    EXPECT_TRUE(gate.run([&] { count(); }));
    EXPECT_EQ(runs, 2);
}

TEST_F(MonitorGateTest, AFailedRunReachesItsCallerAndCountsAsARun) {
    EXPECT_THROW(gate.run([] { throw std::runtime_error("snapshot failed"); }), std::runtime_error);
    EXPECT_FALSE(gate.run([&] { count(); }));
    clock.advance(1s);
    EXPECT_TRUE(gate.run([&] { count(); }));
    // The throwing body did not count itself, so the one run here is the last.
    EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace orv::diagnostics_test
