#include <gtest/gtest.h>

#include "support/ControllerFixtures.hpp"

namespace orv::test {
namespace {

using controllers::ApiV2Service;
using controllers::ControllerBroadcastHelper;
using tools::FakeController;
using Clock = std::chrono::steady_clock;

std::vector<std::optional<std::string>> names(std::initializer_list<const char*> l) {
    return std::vector<std::optional<std::string>>(l.begin(), l.end());
}

class FanOutSnapshotTest : public ::testing::Test {
protected:
    FakeController fakes{2};
};

// The registry is changed (entry renamed, time-outs raised) after the request was resolved:
// the reply still describes the controller as resolved, under the deadline of that snapshot.
TEST_F(FanOutSnapshotTest, ReloadBetweenResolveAndReplyKeepsOneSnapshot) {
    auto& d = fakes.add();
    FakeController::Behaviour silent;
    silent.action = FakeController::Action::Silent;
    d.setBehaviour("/leds", silent);
    auto& ok = fakes.add();
    TestConfig cfg({{"a", d.address()}, {"b", std::nullopt, ok.address(), "WIFI"}},
                   json::object{{"controllerEthTimeoutMs", 300}, {"controllerWifiTimeoutMs", 400}});
    CommandPath path(cfg.config());
    auto filter = path.resolve(names({"a", "b"}));
    cfg.config().update([](core::ConfigDTO& c) {
        c.controllers->at(0).hostname = "renamed";
        c.controllers->at(1).connectivity = std::string("ETH");
        c.controllers->at(1).ethIp = c.controllers->at(1).wifiIp;
        c.controllers->at(1).wifiIp.reset();
        c.controllerEthTimeoutMs = 5000;
        c.controllerWifiTimeoutMs = 5000;
    });
    const auto t0 = Clock::now();
    auto reply = path.broadcast(std::move(filter), "leds", false);
    EXPECT_LT(msBetween(t0, Clock::now()), 4000);
    EXPECT_EQ(reply.status, 200u);
    ASSERT_EQ(reply.body.controllers.size(), 2u);
    const auto& a = reply.body.controllers[0];
    EXPECT_EQ(a.hostname, "a");
    EXPECT_EQ(a.connectivity, "ETH");
    EXPECT_EQ(a.status, "TIMEOUT");
    EXPECT_GE(a.durationMs, 295);
    EXPECT_LT(a.durationMs, 5000);
    const auto& b = reply.body.controllers[1];
    EXPECT_EQ(b.hostname, "b");
    EXPECT_EQ(b.connectivity, "WIFI");
    EXPECT_EQ(b.status, "SUCCESS");
}

TEST_F(FanOutSnapshotTest, DeadlineReplyAfterAReloadUsesTheResolvedSnapshot) {
    TestConfig cfg(std::vector<ControllerEntry>{{"eth", "10.1.0.21"}}, json::object{{"controllerEthTimeoutMs", 300}});
    CommandPath path(cfg.config());
    std::shared_ptr<ApiV2Service::ResponsesHandler> held;
    path.helper.setDispatchForTesting(
        [&held](const ApiV2Service::Targets&, const std::string&, bool, ApiV2Service::ResponsesHandler h) {
            held = std::make_shared<ApiV2Service::ResponsesHandler>(std::move(h));
        });
    auto filter = path.resolve(names({"eth"}));
    cfg.config().update([](core::ConfigDTO& c) {
        c.controllers->clear();
        c.controllerEthTimeoutMs = 5000;
    });
    auto reply = path.broadcast(std::move(filter), "clear", true);
    EXPECT_EQ(reply.status, 504u);
    EXPECT_GE(reply.body.summary.durationMs, 495);  // 300 ms + 200 ms, not 5200 ms
    EXPECT_LT(reply.body.summary.durationMs, 5000);
    ASSERT_EQ(reply.body.controllers.size(), 1u);
    EXPECT_EQ(reply.body.controllers[0].hostname, "eth");
    EXPECT_EQ(reply.body.controllers[0].connectivity, "ETH");
}

TEST_F(FanOutSnapshotTest, ContinueThenOkIsSuccess) {
    auto& d = fakes.add();
    FakeController::Behaviour b;
    b.interimAnswers = 1;
    b.body = R"({"done":true})";
    d.setBehaviour("/leds", b);
    TestConfig cfg({{"a", d.address()}});
    CommandPath path(cfg.config());
    auto reply = path.broadcast(path.resolve(names({"a"})), "leds", false);
    EXPECT_EQ(reply.status, 200u);
    ASSERT_EQ(reply.body.controllers.size(), 1u);
    EXPECT_EQ(reply.body.controllers[0].status, "SUCCESS");
    EXPECT_EQ(reply.body.controllers[0].httpStatus, 200);
    EXPECT_EQ(reply.body.controllers[0].response, json::parse(R"({"done":true})"));
    EXPECT_EQ(reply.body.summary.success, 1);
}

// Many fan-outs at once to controllers whose four connections each are far too few: exchanges
// queue in the pool, those that cannot be served in time are TIMEOUT entries, and every reply
// still leaves by its deadline. The bound is generous: it tells a held deadline from one that
// waits behind the queue (seconds), not a fast machine from a slow one.
TEST_F(FanOutSnapshotTest, EveryReplyLeavesByItsDeadlineWhenThePoolQueues) {
    std::vector<ControllerEntry> registry;
    std::vector<std::optional<std::string>> all;
    FakeController::Behaviour b;
    b.delay = 20ms;
    for (int i = 0; i < 20; ++i) {
        auto& d = fakes.add();
        d.setBehaviour("/leds", b);
        registry.push_back({"c" + std::to_string(i), d.address()});
    }
    for (const auto& e : registry) all.push_back(e.hostname);
    TestConfig cfg(registry, json::object{{"controllerEthTimeoutMs", 300}, {"appLogLevel", "WARN"}});
    CommandPath path(cfg.config());
    constexpr int kFanOuts = 80;
    struct Outcome {
        std::promise<ControllerBroadcastHelper::Reply> reply;
        Clock::time_point done;
    };
    std::vector<std::shared_ptr<Outcome>> outcomes;
    const auto t0 = Clock::now();
    for (int i = 0; i < kFanOuts; ++i) {
        auto o = std::make_shared<Outcome>();
        outcomes.push_back(o);
        path.helper.broadcastCommon(path.resolve(all), "leds", false, [o](ControllerBroadcastHelper::Reply r) {
            o->done = Clock::now();
            o->reply.set_value(std::move(r));
        });
    }
    int timeouts = 0;
    for (auto& o : outcomes) {
        auto r = o->reply.get_future().get();
        const auto& s = r.body.summary;
        EXPECT_TRUE(r.status == 200u || r.status == 504u) << r.status;
        EXPECT_EQ(s.total, 20);
        EXPECT_EQ(s.success + s.failed + s.timeout, s.total);
        timeouts += s.timeout;
        // Deadline 300 + 200 ms after the start of its fan-out.
        EXPECT_LT(msBetween(t0, o->done), 500 + 1500);
    }
    // 80 commands x 20 ms over 4 connections per controller cannot all be served in 300 ms.
    EXPECT_GT(timeouts, 0);
    EXPECT_TRUE(eventually(
        [&] {
            const auto st = path.provider.getConnectionPoolStats();
            return st.leased == 0 && st.pending == 0;
        },
        20s));
}

}  // namespace
}  // namespace orv::test
