/*
 * Feeds console event numbers straight into the shutdown handler and checks its answer, its log
 * line and the exit request it leaves. A handled event logs one line, requests exit with code 0
 * and then holds the calling thread for the grace time before returning 1; other numbers return 0
 * and leave no trace. ExitRequest is process-wide, so the fixture clears it around each test. On
 * Linux the handler stays passive when started.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "lifecycle/WindowsConsoleShutdownHandler.hpp"
#include "platform/runtime/ExitRequest.hpp"
#include "support/Files.hpp"
#include "support/LogCapture.hpp"
#include "support/ScopedEnv.hpp"
#include "support/ScopedTimeZone.hpp"
#include "support/TempDir.hpp"

using orv::lifecycle::WindowsConsoleShutdownHandler;
using orv::platform::ExitRequest;
using orv::test::LogCapture;
using namespace std::chrono;

namespace {

// Kept short because each handled event blocks its caller for this long.
constexpr milliseconds kGrace{30};

// A request left over from one test would make the next see an exit nobody asked for, and the
// first code would stick.
class ConsoleHandlerTest : public ::testing::Test {
protected:
    void SetUp() override { ExitRequest::resetForTests(); }
    void TearDown() override { ExitRequest::resetForTests(); }
};

struct EventCase {
    int type;
    int result;
};

class ConsoleEventCases : public ConsoleHandlerTest, public ::testing::WithParamInterface<EventCase> {};

// The rows include the unhandled 3 and 4 between the handled 2, 5 and 6, so a simple range check
// in the handler would fail here.
TEST_P(ConsoleEventCases, HandlesCloseLogoffAndShutdownOnly) {
    const auto& c = GetParam();
    WindowsConsoleShutdownHandler handler(kGrace);
    LogCapture logs;
    // A steady clock, so that a change of the system time cannot distort the measured wait.
    const auto start = steady_clock::now();
    EXPECT_EQ(handler.onConsoleEvent(c.type), c.result);
    const auto waited = steady_clock::now() - start;
    const std::string line = "Windows console close/logoff/shutdown event received (type " + std::to_string(c.type) +
                             "), stopping the application...";
    if (c.result == 1) {
        EXPECT_EQ(logs.count("INFO", line), 1);
        ASSERT_EQ(logs.messages().size(), 1u);
        EXPECT_EQ(logs.messages()[0], line);
        EXPECT_TRUE(ExitRequest::requested());
        EXPECT_EQ(ExitRequest::exitCode(), 0);
        EXPECT_GE(waited, kGrace);  // the grace is held before returning
    } else {
        EXPECT_TRUE(logs.messages().empty()) << logs.text();
        EXPECT_FALSE(ExitRequest::requested());
    }
}

INSTANTIATE_TEST_SUITE_P(Types, ConsoleEventCases,
                         ::testing::Values(EventCase{0, 0}, EventCase{1, 0}, EventCase{2, 1}, EventCase{3, 0},
                                           EventCase{4, 0}, EventCase{5, 1}, EventCase{6, 1}, EventCase{7, 0},
                                           EventCase{-1, 0}));

// The code 9 is requested first, so the handler's own 0 has no effect on it. The events are still
// logged and answered with 1 each time, which gives two lines for type 2 and one for type 6.
TEST_F(ConsoleHandlerTest, RepeatedEventsKeepTheFirstExitCode) {
    WindowsConsoleShutdownHandler handler(kGrace);
    LogCapture logs;
    ExitRequest::request(9);
    EXPECT_EQ(handler.onConsoleEvent(WindowsConsoleShutdownHandler::CTRL_CLOSE_EVENT), 1);
    EXPECT_EQ(handler.onConsoleEvent(WindowsConsoleShutdownHandler::CTRL_CLOSE_EVENT), 1);
    EXPECT_EQ(handler.onConsoleEvent(WindowsConsoleShutdownHandler::CTRL_SHUTDOWN_EVENT), 1);
    EXPECT_EQ(ExitRequest::exitCode(), 9);
    EXPECT_EQ(logs.count("INFO", "Windows console close/logoff/shutdown event received (type 2)"), 2);
    EXPECT_EQ(logs.count("INFO", "Windows console close/logoff/shutdown event received (type 6)"), 1);
}

TEST_F(ConsoleHandlerTest, CloseEventWakesTheMainThreadWithCodeZero) {
    WindowsConsoleShutdownHandler handler(kGrace);
    // The handler blocks for its grace time, so it runs on a second thread while this one waits.
    // The request may arrive before or after the wait begins, and both orders must give 0.
    std::thread console([&] { handler.onConsoleEvent(WindowsConsoleShutdownHandler::CTRL_LOGOFF_EVENT); });
    EXPECT_EQ(ExitRequest::waitForRequest(), 0);
    // The lambda uses the handler by reference, so the thread has to end before the handler goes
    // out of scope.
    console.join();
}

TEST_F(ConsoleHandlerTest, DefaultsMatchTheWindowsConstants) {
    EXPECT_EQ(WindowsConsoleShutdownHandler::CTRL_CLOSE_EVENT, 2);
    EXPECT_EQ(WindowsConsoleShutdownHandler::CTRL_LOGOFF_EVENT, 5);
    EXPECT_EQ(WindowsConsoleShutdownHandler::CTRL_SHUTDOWN_EVENT, 6);
    EXPECT_EQ(WindowsConsoleShutdownHandler::HANDLER_GRACE_MS, 4500);
}

// onStart returns quietly when this is no Windows image, whereas calling registerHandler directly
// throws. The platform check must therefore come before registration, or a normal start on Linux
// would fail.
TEST_F(ConsoleHandlerTest, OnLinuxStartRegistersAndLogsNothing) {
    WindowsConsoleShutdownHandler handler;
    LogCapture logs;
    EXPECT_FALSE(WindowsConsoleShutdownHandler::isWindowsNativeImage());
    handler.onStart();
    EXPECT_TRUE(logs.messages().empty()) << logs.text();
    EXPECT_THROW(handler.registerHandler(), std::runtime_error);
    EXPECT_FALSE(ExitRequest::requested());
}

}  // namespace
