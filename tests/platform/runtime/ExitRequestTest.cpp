/*
 * Checks the process-wide exit request: the first code recorded wins, waiters block until there is
 * one, and a termination signal counts as code 0. The state is static, so the fixture clears it
 * around each test. The signal tests inherit that fixture and send real signals to the test
 * process.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <future>
#include <thread>
#include <vector>

#include "platform/runtime/ExitRequest.hpp"

using orv::platform::ExitRequest;

namespace {

class ExitRequestTest : public ::testing::Test {
protected:
    // Without the reset, a code left by an earlier test would win over the codes of the next one.
    void SetUp() override { ExitRequest::resetForTests(); }
    void TearDown() override { ExitRequest::resetForTests(); }
};

TEST_F(ExitRequestTest, FirstExitCodeWins) {
    EXPECT_FALSE(ExitRequest::requested());
    ExitRequest::request(3);
    ExitRequest::request(0);
    ExitRequest::request(7);
    EXPECT_TRUE(ExitRequest::requested());
    EXPECT_EQ(ExitRequest::exitCode(), 3);
    EXPECT_EQ(ExitRequest::waitForRequest(), 3);
}

TEST_F(ExitRequestTest, WaitBlocksUntilAnotherThreadRequests) {
    // The async policy forces a separate thread; a deferred call would make wait_for report
    // deferred instead of timeout.
    auto waiter = std::async(std::launch::async, [] { return ExitRequest::waitForRequest(); });
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    std::thread([] { ExitRequest::request(5); }).join();
    EXPECT_EQ(waiter.get(), 5);
}

TEST_F(ExitRequestTest, EveryWaiterWakesAndLaterWaitsReturnAtOnce) {
    auto a = std::async(std::launch::async, [] { return ExitRequest::waitForRequest(); });
    auto b = std::async(std::launch::async, [] { return ExitRequest::waitForRequest(); });
    // The request may arrive before either waiter has begun to wait, and both orders must give 2.
    ExitRequest::request(2);
    EXPECT_EQ(a.get(), 2);
    EXPECT_EQ(b.get(), 2);
    EXPECT_EQ(ExitRequest::waitForRequest(), 2);
}

TEST_F(ExitRequestTest, NegativeAndLargeCodesSurvive) {
    ExitRequest::request(-1);
    EXPECT_EQ(ExitRequest::exitCode(), -1);
    ExitRequest::resetForTests();
    EXPECT_FALSE(ExitRequest::requested());
    EXPECT_EQ(ExitRequest::exitCode(), 0);
    ExitRequest::request(2147483647);
    EXPECT_EQ(ExitRequest::waitForRequest(), 2147483647);
}

TEST_F(ExitRequestTest, ConcurrentRequestsRecordExactlyOneOfTheirCodes) {
    std::vector<std::thread> threads;
    for (int code = 1; code <= 8; ++code) threads.emplace_back([code] { ExitRequest::request(code); });
    for (auto& t : threads) t.join();
    // Scheduling decides which code wins, so only the range 1 to 8 can be checked.
    const int recorded = ExitRequest::exitCode();
    EXPECT_GE(recorded, 1);
    EXPECT_LE(recorded, 8);
    ExitRequest::request(99);
    EXPECT_EQ(ExitRequest::exitCode(), recorded);
}

class ExitSignalTest : public ExitRequestTest, public ::testing::WithParamInterface<int> {};

TEST_P(ExitSignalTest, SignalRequestsExitWithCodeZero) {
    // The handlers must be in place before kill, because the default action of these signals ends
    // the process.
    ExitRequest::installSignalHandlers();
    ExitRequest::installSignalHandlers();  // a second call changes nothing
    ASSERT_EQ(::kill(::getpid(), GetParam()), 0);
    EXPECT_EQ(ExitRequest::waitForRequest(), 0);
}

INSTANTIATE_TEST_SUITE_P(Signals, ExitSignalTest, ::testing::Values(SIGINT, SIGTERM, SIGHUP));

}  // namespace
