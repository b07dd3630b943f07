// The HTTP pool snapshot on the real command path and a fake controller whose connects hang.
#include <gtest/gtest.h>

#include <future>

#include "FakeController.hpp"
#include "diagnostics/DebugScheduler.hpp"
#include "support/ControllerFixtures.hpp"
#include "support/Eventually.hpp"
#include "support/LogCapture.hpp"

namespace orv::diagnostics_test {
namespace {

using namespace std::chrono_literals;
using diagnostics::DebugScheduler;

// Reads the HTTP pool figures while connects to a fake controller hang, and checks that the
// returned snapshot and the log lines agree. A collection runs on a second thread, since it ends
// only when its connects time out, and the test polls monitorHttpPool() until the hanging connects
// are counted. Each poll takes a new log mark first, so the lines checked afterwards belong to the
// reading that met the condition.
std::vector<test::LogCapture::Line> linesOf(const test::LogCapture& logs, std::size_t mark) { return logs.since(mark); }

// The WARN lines of the stuck-connect listing since `mark`.
std::vector<std::string> listing(const test::LogCapture& logs, std::size_t mark) {
    // Keeps the header, the thread lines and the controller frames and drops other warnings, so
    // that the sizes checked by the tests count only the listing.
    std::vector<std::string> out;
    for (auto& m : logs.find(mark, "WARN", ""))
        if (m.rfind("=== FJP", 0) == 0 || m.rfind("Thread: ", 0) == 0 || m.rfind("  orv::controllers::", 0) == 0)
            out.push_back(m);
    return out;
}

TEST(HttpDiagnosticsTest, BeforeAnyControllerRequestNothingIsStuckAndOnlyTheFiguresAreWritten) {
    test::LogCapture logs;
    test::TestConfig config({});
    test::CommandPath path(config.config());
    DebugScheduler scheduler(path.provider, path.executors);
    const auto mark = logs.mark();
    const auto s = scheduler.monitorHttpPool();
    EXPECT_GE(s.parallelism, 1);
    // The figure must be that of the real fork-join pool, whose size depends on the executors and
    // is not fixed here.
    EXPECT_EQ(s.parallelism, path.executors.forkJoinParallelism());
    EXPECT_EQ(s.stuckInSocketConnect, 0);
    EXPECT_EQ(s.activeThreadCount, 0);
    EXPECT_EQ(s.runningThreadCount, 0);
    EXPECT_EQ(s.queuedSubmissions, 0);
    // The limit of 100 is reported even though no connection has been opened yet.
    EXPECT_EQ(s.connectionPool, (controllers::HttpClientProvider::ConnectionPoolStats{0, 0, 0, 100}));
    const auto lines = linesOf(logs, mark);
    ASSERT_EQ(lines.size(), 3u) << logs.text();
    EXPECT_EQ(lines[0].message, "=== HTTP POOL DIAGNOSTICS ===");
    // The parallelism and pool size are taken from the returned snapshot, so the line must show
    // the same reading; the other figures are fixed at 0.
    EXPECT_EQ(lines[1].message, "ForkJoinPool: parallelism=" + std::to_string(s.parallelism) + " poolSize=" +
                                    std::to_string(s.poolSize) + " active=0 running=0 queuedSubmissions=0 stuckInSocket=0");
    EXPECT_EQ(lines[2].message, "[ControllerHttpClient] ConnectionPool: leased=0 available=0 pending=0 max=100");
    for (const auto& l : lines) EXPECT_EQ(l.level, "INFO");
}

TEST(HttpDiagnosticsTest, AConnectThatHangsIsCountedAndListedWhileItHangs) {
    test::LogCapture logs;
    tools::FakeController fakes;
    auto& hanging = fakes.add();
    hanging.setStalled();
    // The 3000 ms are the time the polling below has to catch the connect while it hangs.
    test::TestConfig config({{"hangs", hanging.address()}}, boost::json::object{{"controllerEthTimeoutMs", 3000}});
    test::CommandPath path(config.config());
    DebugScheduler scheduler(path.provider, path.executors);

    // The explicit launch policy matters: a deferred call would start only at get(), and the
    // polling would wait for a connect that was never begun.
    auto call =
        std::async(std::launch::async, [&] { return path.collect(path.targetsAt({hanging.address()}), "health", true); });
    DebugScheduler::HttpDiagnosticsSnapshot s;
    std::size_t mark = 0;
    ASSERT_TRUE(test::eventually([&] {
        mark = logs.mark();
        s = scheduler.monitorHttpPool();
        return s.stuckInSocketConnect == 1;
    }));
    // A connection counts as leased while it is still being connected.
    EXPECT_EQ(s.connectionPool.leased, 1);
    // The listing comes from the same reading as the count.
    const auto warns = listing(logs, mark);
    ASSERT_EQ(warns.size(), 3u) << logs.text();
    EXPECT_EQ(warns[0], "=== FJP THREADS STUCK IN socket.connect() ===");
    // The hanging connect is listed under an event-loop thread, although the header speaks of FJP
    // threads. The number after the prefix is left open, as any loop may have taken it.
    EXPECT_EQ(warns[1].rfind("Thread: eventloop-thread-", 0), 0u) << warns[1];
    EXPECT_NE(warns[1].find(" [RUNNABLE]"), std::string::npos) << warns[1];
    // The match ends after the address and port, so the rest of the frame may vary.
    EXPECT_EQ(warns[2].rfind("  orv::controllers::ControllerHttpClient::connect(" + hanging.address() + ":80, ", 0), 0u)
        << warns[2];
    EXPECT_NE(logs.find(mark, "INFO", "ForkJoinPool:").at(0).find("stuckInSocket=1"), std::string::npos);

    const auto answers = call.get();  // ends at the connect time-out
    ASSERT_EQ(answers.size(), 1u);
    // Without an HTTP answer the status is 0; the controller still gets its entry in the result.
    EXPECT_EQ(answers[0].status, 0);
    // The collection may answer a moment before the given-up connect is unwound on its loop.
    EXPECT_TRUE(test::eventually([&] { return scheduler.monitorHttpPool().stuckInSocketConnect == 0; }));
    // A new mark keeps the earlier listing out: a reading with nothing stuck must not write even
    // the header.
    const auto after = logs.mark();
    EXPECT_EQ(scheduler.monitorHttpPool().stuckInSocketConnect, 0);
    EXPECT_TRUE(listing(logs, after).empty());
}

TEST(HttpDiagnosticsTest, TwoHangingConnectsGiveOneHeaderAndTwoBlocks) {
    test::LogCapture logs;
    tools::FakeController fakes;
    auto& a = fakes.add();
    auto& b = fakes.add();
    a.setStalled();
    b.setStalled();
    test::TestConfig config({{"a", a.address()}, {"b", b.address()}}, boost::json::object{{"controllerEthTimeoutMs", 3000}});
    test::CommandPath path(config.config());
    DebugScheduler scheduler(path.provider, path.executors);
    auto call = std::async(std::launch::async, [&] {
        return path.collect(path.targetsAt({a.address(), b.address()}), "health", true);
    });
    std::size_t mark = 0;
    ASSERT_TRUE(test::eventually([&] {
        mark = logs.mark();
        return scheduler.monitorHttpPool().stuckInSocketConnect == 2;
    }));
    const auto warns = listing(logs, mark);
    // One header and two lines for each hanging connect: 1 + 2 × 2 = 5.
    ASSERT_EQ(warns.size(), 5u) << logs.text();
    EXPECT_EQ(logs.find(mark, "WARN", "=== FJP").size(), 1u);
    EXPECT_EQ(logs.find(mark, "WARN", "Thread: ").size(), 2u);
    // Waits for the collection, which uses path and both controllers by reference, and passes on
    // an exception if it threw one.
    call.get();
}

}  // namespace
}  // namespace orv::diagnostics_test
