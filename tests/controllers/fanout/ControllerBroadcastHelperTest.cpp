/*
 * Checks the step from requested hostnames to an HTTP reply: resolve splits the names into targets
 * and ignored ones, and broadcast sends the command to the targets and sums up the outcome. The
 * status is 200 once the responses have been collected, even if targets failed or timed out, 400
 * when no target is left, and 504 when the collection fails or misses the overall deadline. Some
 * tests replace the dispatch step or block the event loops to reach the deadline paths. The last
 * test covers address lookup and the gathering of bodies by address.
 */
#include <gtest/gtest.h>

#include "support/ControllerFixtures.hpp"

#include <atomic>

namespace orv::test {
namespace {

using controllers::ApiV2Service;
using controllers::BroadcastResponseDTO;
using controllers::ControllerBroadcastHelper;
using controllers::ControllerResolver;
using controllers::ControllerResponse;
using tools::FakeController;
using Clock = std::chrono::steady_clock;

// Builds the list of hostnames as a request would give it; a null pointer stands for an absent
// name and keeps its place in the list.
std::vector<std::optional<std::string>> names(std::initializer_list<const char*> l) {
    std::vector<std::optional<std::string>> out;
    for (const char* n : l) out.emplace_back(n ? std::optional<std::string>(n) : std::nullopt);
    return out;
}

// The fakes belong to the fixture, so they are still there while the command path of a test body
// is being torn down.
class ControllerBroadcastHelperTest : public ::testing::Test {
protected:
    FakeController fakes{2};
};

TEST_F(ControllerBroadcastHelperTest, ResolutionKeepsRegisteredControllersWithAnAddress) {
    LogCapture logs;
    TestConfig cfg({{"A", "10.1.0.21"}, {"B", "10.1.0.22", std::nullopt, "WIFI"}, {"W", "10.1.0.23", "10.1.0.34", "wifi"}});
    CommandPath path(cfg.config());
    // Covers the ways a name can fare: X is unknown, B is set to Wi-Fi but has no Wi-Fi address, "
    // W " matches after trimming, "a" fails because case counts, and the absent name is reported
    // as "null". The second A is kept, not merged with the first.
    auto r = path.resolve(names({"A", "X", "B", " W ", "a", nullptr, "A"}));
    EXPECT_EQ(r.resolvedIps, (std::vector<std::string>{"10.1.0.21", "10.1.0.34", "10.1.0.21"}));
    EXPECT_EQ(r.ignoredHostnames, (std::vector<std::string>{"X", "B", "a", "null"}));
    ASSERT_EQ(r.targets.size(), 3u);
    EXPECT_NE(&r.targets[0], &r.targets[2]);
    EXPECT_FALSE(r.targets[0].body);
    EXPECT_TRUE(logs.contains("[resolve] Unauthorized hostname: 'X'"));
    EXPECT_TRUE(logs.contains("[resolve] No IP configured for hostname: 'B'"));
    EXPECT_TRUE(
        logs.contains("[resolve] Resolved hostnames -> IPs: [10.1.0.21, 10.1.0.34, 10.1.0.21] | ignored: [X, B, a, null]"));
    EXPECT_EQ(ControllerBroadcastHelper::shortAddressList(r.targets), "[21/34/21]");
    EXPECT_EQ(ControllerBroadcastHelper::shortAddressList(path.targetsAt({"nodots"})), "[nodots]");
}

TEST_F(ControllerBroadcastHelperTest, HostnamesFromRequestsAreLoggedWithControlsEscaped) {
    LogCapture logs;
    TestConfig cfg(std::vector<ControllerEntry>{{"A", "10.1.0.21"}});
    CommandPath path(cfg.config());
    path.resolve(names({"evil\nERROR forged"}));
    // The line break must appear as a backslash and an n. Written raw, it would let a hostname
    // start a log line of its own.
    EXPECT_TRUE(logs.contains("[resolve] Unauthorized hostname: 'evil\\nERROR forged'"));
    EXPECT_FALSE(logs.contains("evil\nERROR"));
}

// One broadcast with each outcome at once: a success after 60 ms, an HTTP error, an answer far
// beyond the 300 ms time-out, and a refused connection.
TEST_F(ControllerBroadcastHelperTest, MixedFanOutCountsOrderAndDurations) {
    LogCapture logs;
    auto& ok = fakes.add();
    FakeController::Behaviour fast;
    fast.delay = 60ms;
    ok.setBehaviour("/leds", fast);
    auto& err = fakes.add();
    FakeController::Behaviour boom;
    boom.status = 500;
    boom.body = "boom";
    err.setBehaviour("/leds", boom);
    auto& slow = fakes.add();
    FakeController::Behaviour late;
    late.delay = 2000ms;
    slow.setBehaviour("/leds", late);
    const std::string refused = FakeController::unusedAddress();
    TestConfig cfg({{"ok", ok.address()}, {"err", err.address()}, {"slow", slow.address()}, {"refused", refused}},
                   json::object{{"controllerEthTimeoutMs", 300}});
    CommandPath path(cfg.config());
    // The names are given in another order than the registry's, and the reply has to follow this
    // one.
    auto filter = path.resolve(names({"slow", "ok", "refused", "err"}));
    const auto t0 = Clock::now();
    auto reply = path.broadcast(std::move(filter), "leds", false);
    const auto took = msBetween(t0, Clock::now());
    EXPECT_EQ(reply.status, 200u);
    const auto& s = reply.body.summary;
    EXPECT_EQ(s.total, 4);
    EXPECT_EQ(s.success, 1);
    EXPECT_EQ(s.failed, 1);
    // Both the slow and the refusing controller count here, since neither delivered an HTTP
    // status.
    EXPECT_EQ(s.timeout, 2);
    // The broadcast lasts as long as its slowest target, which is cut off at 300 ms; 5 ms are left
    // for clock rounding.
    EXPECT_GE(s.durationMs, 295);
    // The overall deadline is the longest time-out plus 200 ms, here 500 ms; another 200 ms allow
    // for a loaded machine.
    EXPECT_LT(took, 500 + 200);
    const auto& c = reply.body.controllers;
    ASSERT_EQ(c.size(), 4u);
    EXPECT_EQ(c[0].hostname, "slow");
    EXPECT_EQ(c[0].status, "TIMEOUT");
    EXPECT_GE(c[0].durationMs, 295);
    EXPECT_LT(c[0].durationMs, 500);
    EXPECT_EQ(c[1].hostname, "ok");
    EXPECT_EQ(c[1].status, "SUCCESS");
    EXPECT_EQ(c[1].httpStatus, 200);
    EXPECT_EQ(c[1].response, json::value("OK"));
    EXPECT_GE(c[1].durationMs, 60);
    EXPECT_LT(c[1].durationMs, 295);
    EXPECT_EQ(c[2].hostname, "refused");
    EXPECT_EQ(c[2].status, "TIMEOUT");
    // The refusal ends this target early: it is labelled a timeout, yet it does not wait for the
    // 300 ms.
    EXPECT_LT(c[2].durationMs, 250);
    EXPECT_EQ(c[3].hostname, "err");
    EXPECT_EQ(c[3].status, "ERROR");
    EXPECT_EQ(c[3].error, "HTTP 500: boom");
    EXPECT_EQ(c[3].httpStatus, std::nullopt);
    for (const auto& e : c) EXPECT_EQ(e.connectivity, "ETH");
    EXPECT_TRUE(logs.contains("Broadcasting 'leds' to 4 controller(s) ["));
    EXPECT_TRUE(logs.contains("Broadcast 'leds' completed: 4 total, 1 success, 1 failed, 2 timeout ["));
    // The timed-out command was cancelled: its connection is back at once.
    EXPECT_TRUE(eventually([&] { return path.provider.getConnectionPoolStats().leased == 0; }, 100ms));
}

TEST_F(ControllerBroadcastHelperTest, DeadlineGivesGatewayTimeoutWithEveryTargetTimedOut) {
    LogCapture logs;
    TestConfig cfg({{"eth", "10.1.0.21"}, {"wifi", "10.1.0.30", "10.1.0.31", "WIFI"}});
    CommandPath path(cfg.config());
    // The collection never completes here, and once only too late.
    std::shared_ptr<ApiV2Service::ResponsesHandler> held;
    path.helper.setDispatchForTesting(
        [&held](const ApiV2Service::Targets&, const std::string&, bool, ApiV2Service::ResponsesHandler h) {
            // Keeps the completion handler instead of calling it, so the broadcast can end only by
            // its deadline, and the test can still call the handler after the reply.
            held = std::make_shared<ApiV2Service::ResponsesHandler>(std::move(h));
        });
    auto filter = path.resolve(names({"eth", "wifi"}));
    const auto t0 = Clock::now();
    auto reply = path.broadcast(std::move(filter), "clear", true);
    const auto took = msBetween(t0, Clock::now());
    // Unlike the mixed broadcast above, no response was collected at all, so the status is 504
    // while the body still lists both targets.
    EXPECT_EQ(reply.status, 504u);
    EXPECT_GE(took, 1195);  // 1000 ms (Wi-Fi) + 200 ms
    const auto& s = reply.body.summary;
    EXPECT_EQ(s.total, 2);
    EXPECT_EQ(s.success, 0);
    EXPECT_EQ(s.failed, 0);
    EXPECT_EQ(s.timeout, 2);
    EXPECT_GE(s.durationMs, 1195);
    ASSERT_EQ(reply.body.controllers.size(), 2u);
    EXPECT_EQ(reply.body.controllers[0].hostname, "eth");
    EXPECT_EQ(reply.body.controllers[0].connectivity, "ETH");
    EXPECT_EQ(reply.body.controllers[1].hostname, "wifi");
    EXPECT_EQ(reply.body.controllers[1].connectivity, "WIFI");
    for (const auto& c : reply.body.controllers) {
        EXPECT_EQ(c.status, "TIMEOUT");
        EXPECT_EQ(c.error, "Request timeout");
        // There are no measured times per target here, so each entry carries the duration of the
        // whole broadcast.
        EXPECT_EQ(c.durationMs, s.durationMs);
    }
    EXPECT_TRUE(logs.contains("Broadcast 'clear' failed: "));
    const auto json = json::serialize(reply.toHttpResponse().body);
    EXPECT_NE(reply.toHttpResponse().body.find(R"("summary":{"total":2,"success":0,"failed":0,"timeout":2,)"),
              std::string::npos);
    // A late collection changes nothing.
    ASSERT_TRUE(held);
    (*held)({ControllerResponse{"10.1.0.21", 200, "OK", 5, {}, {}, {}, {}},
             ControllerResponse{"10.1.0.31", 200, "OK", 5, {}, {}, {}, {}}});
    EXPECT_FALSE(logs.contains("Broadcast 'clear' completed"));
}

// Holds every event loop of `executors` until released (or destroyed).
class LoopGate {
public:
    // Posts one waiting task to each loop. Each task holds its own copy of the shared future, so
    // it does not touch the gate itself while it waits.
    explicit LoopGate(platform::Executors& executors) : open_(promise_.get_future().share()) {
        for (std::size_t i = 0; i < executors.eventLoopCount(); ++i)
            boost::asio::post(executors.eventLoop(i), [f = open_] { f.wait(); });
    }
    // Releases on early exit too: if an assertion ends the test, loops left waiting would block
    // the teardown of the objects declared before the gate.
    ~LoopGate() { release(); }
    void release() {
        // A promise may be set only once, and a second set_value would throw. The exchange lets
        // the first call through, so an explicit release followed by the destructor is fine.
        if (!released_.exchange(true)) promise_.set_value();
    }

private:
    // Must stay declared before open_: members are initialized in this order, and open_ takes its
    // future from the promise.
    std::promise<void> promise_;
    std::shared_future<void> open_;
    std::atomic<bool> released_{false};
};

TEST_F(ControllerBroadcastHelperTest, QueuedExchangesBehindBusyLoopsStillEndInTimeoutEntriesAtTheDeadline) {
    LogCapture logs;
    auto& d = fakes.add();
    FakeController::Behaviour slow;
    slow.body = "late";
    slow.delay = 5000ms;
    d.setBehaviour("/leds", slow);
    TestConfig cfg({{"a", d.address()}}, json::object{{"controllerEthTimeoutMs", 300}});
    CommandPath path(cfg.config());
    // Twelve to one controller: four take its connections, eight wait in the pool. Then every
    // event loop is held, so no exchange's own timer can run: the reply must still come, with
    // every target a timeout and no 504 (the collection's deadline is before the fan-out's).
    std::vector<std::optional<std::string>> twelve(12, std::optional<std::string>("a"));
    auto filter = path.resolve(twelve);
    // Runs on its own thread because broadcast blocks, while this thread has to close the gate in
    // the meantime.
    auto reply = std::async(std::launch::async, [&] { return path.broadcast(std::move(filter), "leds", false); });
    // Declared after the path and the pending reply, so it is destroyed, and thereby opened,
    // before either of them is waited for or torn down.
    LoopGate gate(path.executors);
    // The 30 s only keep a hanging broadcast from stalling the test; the reply is expected near
    // the 300 ms time-out.
    ASSERT_EQ(reply.wait_for(30s), std::future_status::ready);
    const auto r = reply.get();
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body.summary.total, 12);
    EXPECT_EQ(r.body.summary.timeout, 12);
    EXPECT_EQ(r.body.summary.success, 0);
    ASSERT_EQ(r.body.controllers.size(), 12u);
    for (const auto& c : r.body.controllers) {
        EXPECT_EQ(c.status, "TIMEOUT");
        EXPECT_EQ(c.hostname, "a");
        EXPECT_GE(c.durationMs, 300);
    }
    EXPECT_TRUE(logs.contains("Broadcast 'leds' completed: 12 total, 0 success, 0 failed, 12 timeout ["));
    // Released, the exchanges end as cancelled, each with its log lines, and none is sent late.
    gate.release();
    const std::string timedOut =
        "sendToControllerAndGetResponseFull: Timeout or error for " + d.address() + " (/leds): null";
    EXPECT_TRUE(eventually([&] { return logs.count(timedOut) == 12u; }, 20s));
    EXPECT_TRUE(eventually([&] { return d.openConnections() == 0; }, 20s));
    // At most four, not exactly four: the gate may close before some of the first commands have
    // left.
    EXPECT_LE(d.requestCount(), 4u);
    EXPECT_FALSE(logs.contains("Broadcast 'leds' failed"));
}

// An exception thrown by the dispatch step must become a 504 reply with the target counted as
// timed out, and must not escape to the caller of broadcast.
TEST_F(ControllerBroadcastHelperTest, FailingDispatchGivesGatewayTimeoutAtOnce) {
    TestConfig cfg(std::vector<ControllerEntry>{{"eth", "10.1.0.21"}});
    CommandPath path(cfg.config());
    path.helper.setDispatchForTesting([](const ApiV2Service::Targets&, const std::string&, bool,
                                         ApiV2Service::ResponsesHandler) { throw std::runtime_error("pool gone"); });
    auto reply = path.broadcast(path.resolve(names({"eth"})), "leds", false);
    EXPECT_EQ(reply.status, 504u);
    EXPECT_EQ(reply.body.summary.timeout, 1);
    // The failure is known at once, so the reply does not wait for the deadline.
    EXPECT_LT(reply.body.summary.durationMs, 500);
}

TEST_F(ControllerBroadcastHelperTest, NoTargetGivesBadRequestWithTheEmptyResult) {
    LogCapture logs;
    auto& d = fakes.add();
    TestConfig cfg({{"a", d.address()}});
    CommandPath path(cfg.config());
    auto reply = path.broadcast(path.resolve(names({"unknown"})), "leds", false);
    EXPECT_EQ(reply.status, 400u);
    // The body is the default result, with zero counts and an empty list, so clients can read a
    // 400 like any other reply. The name that was ignored is not reported in it.
    EXPECT_EQ(reply.body, BroadcastResponseDTO{});
    EXPECT_EQ(reply.toHttpResponse().body,
              R"({"summary":{"total":0,"success":0,"failed":0,"timeout":0,"durationMs":0},"controllers":[]})");
    EXPECT_TRUE(logs.contains("No authorized IP found in the request; no action performed"));
    // A registered controller exists, but it was not named, so nothing may be sent to it.
    EXPECT_EQ(d.requestCount(), 0u);
}

TEST_F(ControllerBroadcastHelperTest, SameHostnameTwiceReachesTheControllerTwice) {
    auto& d = fakes.add();
    TestConfig cfg({{"a", d.address()}});
    CommandPath path(cfg.config());
    // Repeated names are not merged: two names give two targets, two requests and two counted
    // successes.
    auto reply = path.broadcast(path.resolve(names({"a", "a"})), "clear", true);
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.body.summary.total, 2);
    EXPECT_EQ(reply.body.summary.success, 2);
    EXPECT_EQ(d.requestCount(), 2u);
}

TEST_F(ControllerBroadcastHelperTest, SmallHelpers) {
    TestConfig cfg({{"a", "10.1.0.1", "10.1.0.2", std::nullopt, "1.9.0"}, {"b", "10.1.0.3"}});
    CommandPath path(cfg.config());
    // A controller with both addresses is found under both; the recorded firmware comes with it.
    const auto at = [&](const char* ip) { return ControllerResolver::resolveAddress(path.snapshot(), ip); };
    EXPECT_EQ(at("10.1.0.1").hostname(), "a");
    EXPECT_EQ(at("10.1.0.2").hostname(), "a");
    EXPECT_EQ(at("10.1.0.3").hostname(), "b");
    EXPECT_EQ(at("10.1.0.2").firmwareVersion(), "1.9.0");
    EXPECT_EQ(at("10.1.0.3").firmwareVersion(), std::nullopt);
    EXPECT_EQ(at("10.1.0.99").firmwareVersion(), std::nullopt);

    // Three targets but only two distinct addresses, the first of them at positions 0 and 2.
    ApiV2Service::Targets t = path.targetsAt({"10.1.0.1", "10.1.0.3", "10.1.0.1"});
    std::map<std::string, std::optional<std::string>> bodies;
    ControllerBroadcastHelper::collectBodiesByIp(
        t, std::vector<std::optional<ControllerResponse>>{ControllerResponse{"10.1.0.1", 200, "first", 1, {}, {}, {}, {}}},
        bodies);
    EXPECT_EQ(bodies,
              (std::map<std::string, std::optional<std::string>>{{"10.1.0.1", std::nullopt}, {"10.1.0.3", std::nullopt}}));
    bodies.clear();
    // Without any response list the addresses are still entered, so a caller finds a key for each
    // target.
    ControllerBroadcastHelper::collectBodiesByIp(t, std::nullopt, bodies);
    EXPECT_EQ(bodies.size(), 2u);
}

}  // namespace
}  // namespace orv::test
