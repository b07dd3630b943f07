/*
 * Runs single exchanges against fake controllers and checks how each one ends, both for the caller
 * and for the connection pool. A test sets canned behaviours, builds a config and a CommandPath
 * from the controller's address, and starts an ExchangeRun, which resolves the address against the
 * path's snapshot and blocks until the first outcome. What happens to an exchange after its
 * deadline comes through a second handler, on which nothing blocks, so tests poll its counter
 * before they read its outcome. Pool figures are mostly polled too, because a connection can be
 * given back after the caller has been told.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "controllers/client/ControllerHttpError.hpp"
#include "controllers/client/ControllerTarget.hpp"
#include "support/ControllerFixtures.hpp"

namespace orv::test {
namespace {

using controllers::ControllerHttpClient;
using controllers::ControllerHttpError;
using controllers::ControllerHttpRequest;
using controllers::HttpClientProvider;
using tools::FakeController;
using Clock = std::chrono::steady_clock;

// One exchange through the exchange path, counting how often each handler runs.
struct ExchangeRun {
    // The handlers hold their own shared pointers to these counters and results, so one that runs
    // after start() has returned, or after the run is gone, still writes to live memory.
    std::shared_ptr<std::atomic<int>> told = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<int>> late = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::promise<ControllerHttpClient::Outcome>> outcome =
        std::make_shared<std::promise<ControllerHttpClient::Outcome>>();
    // Not atomic itself: read it only after late has been seen at 1, since the handler writes it
    // before raising that counter.
    std::shared_ptr<ControllerHttpClient::Outcome> lateOutcome = std::make_shared<ControllerHttpClient::Outcome>();

    // Use a run for one exchange only. A second call would ask the same promise for its future
    // again, which throws std::future_error.
    ControllerHttpClient::Outcome start(CommandPath& path, const std::string& address, ControllerHttpRequest r,
                                        ControllerHttpClient::Deadline deadline) {
        path.provider.getHttpClient().exchange(
            controllers::ControllerResolver::resolveAddress(path.snapshot(), address), std::move(r), deadline,
            path.executors.eventLoop(1).get_executor(),
            [told = told, outcome = outcome](ControllerHttpClient::Outcome o) {
                // fetch_add returns the old count, so only the first call sets the promise; a
                // second set_value would throw inside the handler. The count still rises on a
                // repeat, so a check for exactly 1 catches it.
                if (told->fetch_add(1) == 0) outcome->set_value(std::move(o));
            },
            [late = late, lateOutcome = lateOutcome](ControllerHttpClient::Outcome o) {
                *lateOutcome = std::move(o);
                // Raised after the outcome is stored: a test that sees 1 here also sees the
                // complete lateOutcome.
                late->fetch_add(1);
            });
        return outcome->get_future().get();
    }
};

// Carries a path and no URL, because the target is resolved separately. By default it asks for the
// connection to be closed, which is what lets the pool figures fall back to zero after an
// exchange. The 5000 ms response time-out is longer than the short deadlines used here, so in
// those tests the deadline is what fires.
ControllerHttpRequest request(const std::string& path, bool close = true) {
    ControllerHttpRequest r;
    r.path = path;
    if (close) r.headers.emplace_back("Connection", "close");
    r.settings = ControllerHttpRequest::Settings{std::nullopt, 5000ms};
    return r;
}

FakeController::Behaviour answer(unsigned status, std::string body) {
    FakeController::Behaviour b;
    b.status = status;
    b.body = std::move(body);
    return b;
}

class ControllerExchangeTest : public ::testing::Test {
protected:
    FakeController fakes{2};
};

// Each row runs on the same path and pool, so a connection left behind by one row would show up in
// that row's pool check.
TEST_F(ControllerExchangeTest, TableOfExchangesCompletesOnceAndLeavesThePoolEmpty) {
    auto& d = fakes.add();
    d.setBehaviour("/answer", answer(200, "OK"));
    d.setBehaviour("/error", answer(500, "boom"));
    FakeController::Behaviour silent;
    silent.action = FakeController::Action::Silent;
    d.setBehaviour("/silent", silent);
    // The body is 2000 bytes long so that there is a middle to cut; the caller must get a failure
    // and not a shortened 200.
    FakeController::Behaviour cut = answer(200, std::string(2000, 'x'));
    cut.action = FakeController::Action::ResetMidBody;
    d.setBehaviour("/cut", cut);
    // A Location without a host stays on the same controller, so the exchange follows it and the
    // controller reads two requests.
    FakeController::Behaviour moved = answer(302, "");
    moved.headers = {{"Location", "/answer"}};
    d.setBehaviour("/moved", moved);
    FakeController::Behaviour interim = answer(200, "after continue");
    interim.interimAnswers = 1;
    d.setBehaviour("/continue", interim);
    FakeController::Behaviour interims = interim;
    interims.interimAnswers = 3;
    d.setBehaviour("/continues", interims);
    // Three interim answers are still accepted and 40 are not, so the two rows hold the limit from
    // both sides without fixing its exact value.
    FakeController::Behaviour flood = interim;
    flood.interimAnswers = 40;
    d.setBehaviour("/flood", flood);
    const std::string refused = FakeController::unusedAddress();
    TestConfig cfg({{"a", d.address()}, {"r", refused}});
    CommandPath path(cfg.config());

    struct Row {
        std::string name;
        std::string address;
        std::string path;
        std::chrono::milliseconds deadline;
        // Expected: the status of an answer, or the error.
        unsigned status;
        // An empty code in a row with status 0 means that any failure will do; the reset row uses
        // this.
        boost::system::error_code error;
        std::string body;
        std::size_t sent;  // requests the controller read
        bool late;  // the exchange's own end reported after the deadline
    };
    const auto none = boost::system::error_code();
    // A 500 counts as a successful exchange with an answer: ok() speaks of the transport, not of
    // the status. The refused row expects 0 requests because its address is not that of the
    // controller being counted.
    const std::vector<Row> rows = {
        {"answer", d.address(), "/answer", 5000ms, 200, none, "OK", 1, false},
        {"error status", d.address(), "/error", 5000ms, 500, none, "boom", 1, false},
        {"refused", refused, "/answer", 5000ms, 0, make_error_code(boost::asio::error::connection_refused), "", 0, false},
        {"silent past the deadline", d.address(), "/silent", 300ms, 0,
         make_error_code(ControllerHttpError::deadlineExceeded), "", 1, true},
        {"reset mid-body", d.address(), "/cut", 5000ms, 0, {}, "", 1, false},
        {"redirect", d.address(), "/moved", 5000ms, 200, none, "OK", 2, false},
        {"100 Continue then 200", d.address(), "/continue", 5000ms, 200, none, "after continue", 1, false},
        {"three interim answers then 200", d.address(), "/continues", 5000ms, 200, none, "after continue", 1, false},
        {"endless interim answers", d.address(), "/flood", 5000ms, 0, make_error_code(ControllerHttpError::interimFlood), "",
         1, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Requests are counted per row, so those of the previous row must go first.
        d.clearRequests();
        ExchangeRun run;
        // Taken before the deadline is built, so the measured time covers the whole of it.
        const auto t0 = Clock::now();
        auto o = run.start(path, row.address, request(row.path), ControllerHttpClient::Deadline::after(row.deadline));
        if (row.status != 0) {
            ASSERT_TRUE(o.ok()) << o.message;
            EXPECT_EQ(o.answer.status, row.status);
            EXPECT_EQ(o.answer.bodyText(), row.body);
        } else {
            EXPECT_FALSE(o.ok());
            if (row.error) {
                EXPECT_EQ(o.error, row.error) << o.message;
            }
        }
        if (row.late) {
            // Allows 5 ms of clock slack: with a deadline of 300 ms, anything from 295 ms passes.
            EXPECT_GE(msBetween(t0, Clock::now()), row.deadline.count() - 5);
            // Cancelled at the deadline: its end is reported once, its connection closed.
            EXPECT_TRUE(eventually([&] { return run.late->load() == 1; }));
            EXPECT_EQ(run.lateOutcome->error, make_error_code(ControllerHttpError::cancelled));
            EXPECT_TRUE(eventually([&] { return d.openConnections() == 0; }));
        }
        EXPECT_TRUE(eventually([&] {
            return path.provider.getConnectionPoolStats() == HttpClientProvider::ConnectionPoolStats{0, 0, 0, 100};
        })) << path.provider.getConnectionPoolStats().toString();
        // Checked once the pool is empty, so that a second call made while the exchange winds down
        // is counted as well.
        EXPECT_EQ(run.told->load(), 1);
        EXPECT_EQ(run.late->load(), row.late ? 1 : 0);
        EXPECT_EQ(d.requestCount(), row.sent);
    }
}

TEST_F(ControllerExchangeTest, DeadlineLeftRunningReportsTheLateEnd) {
    auto& d = fakes.add();
    FakeController::Behaviour slow = answer(200, "late");
    slow.delay = 400ms;
    d.setBehaviour("/slow", slow);
    TestConfig cfg({{"a", d.address()}});
    CommandPath path(cfg.config());
    ExchangeRun run;
    // The false leaves the exchange running past its deadline. The caller is told at about 100 ms,
    // the controller answers at about 400 ms, and that answer arrives through the late handler as
    // a success, where the table's silent row ends as cancelled.
    auto o = run.start(path, d.address(), request("/slow"), ControllerHttpClient::Deadline::after(100ms, false));
    EXPECT_EQ(o.error, make_error_code(ControllerHttpError::deadlineExceeded));
    ASSERT_TRUE(eventually([&] { return run.late->load() == 1; }));
    EXPECT_TRUE(run.lateOutcome->ok());
    EXPECT_EQ(run.lateOutcome->answer.bodyText(), "late");
    EXPECT_EQ(run.told->load(), 1);
    EXPECT_TRUE(eventually([&] { return path.provider.getConnectionPoolStats().leased == 0; }));
}

TEST_F(ControllerExchangeTest, TargetCarriesTheEntryOfItsSnapshot) {
    // The first entry has two addresses, one for Ethernet and one for Wi-Fi; both must lead to the
    // hostname "eth", but with different connectivity and time-out.
    TestConfig cfg(
        {{"eth", "127.0.90.201", "127.0.90.202", std::nullopt, "2.1.0"}, {"w", std::nullopt, "127.0.90.203", "WIFI"}},
        json::object{{"controllerEthTimeoutMs", 0}, {"controllerWifiTimeoutMs", 700}});
    CommandPath path(cfg.config());
    // Takes the path's current snapshot on each call, so a call made after a config update
    // resolves against the new entries.
    auto at = [&](const char* address) { return controllers::ControllerResolver::resolveAddress(path.snapshot(), address); };
    auto eth = at("127.0.90.201");
    EXPECT_TRUE(eth.valid);
    EXPECT_EQ(eth.hostname(), "eth");
    EXPECT_EQ(eth.connectivity, "ETH");
    EXPECT_EQ(eth.firmwareVersion(), "2.1.0");
    EXPECT_EQ(eth.timeoutMs, 500);  // below 1 ms takes the Ethernet default
    auto wifi = at("127.0.90.202");
    EXPECT_EQ(wifi.hostname(), "eth");
    EXPECT_EQ(wifi.connectivity, "WIFI");
    EXPECT_EQ(wifi.timeoutMs, 700);
    // An address without an entry is still a valid target: it has no hostname and takes the Wi-Fi
    // time-out, here 700.
    auto unknown = at("127.0.90.250:8080");
    EXPECT_TRUE(unknown.valid);
    EXPECT_EQ(unknown.port, 8080);
    EXPECT_EQ(unknown.hostname(), std::nullopt);
    EXPECT_EQ(unknown.timeoutMs, 700);
    // Ports 0 and 99999 fall outside 1 to 65535, and the leading space shows that the address is
    // not trimmed.
    for (const char* bad : {"not-an-ip", "127.0.90.1:0", "127.0.90.1:99999", " 127.0.90.1", ""})
        EXPECT_FALSE(at(bad).valid) << bad;
    // A swapped snapshot does not change a target already resolved.
    cfg.config().update([](core::ConfigDTO& c) { c.controllers->clear(); });
    EXPECT_EQ(eth.hostname(), "eth");
    EXPECT_EQ(at("127.0.90.201").hostname(), std::nullopt);
}

TEST_F(ControllerExchangeTest, InvalidTargetsFailWithoutTraffic) {
    TestConfig cfg({});
    CommandPath path(cfg.config());
    // One bad address, then three bad paths: a space, a line break that would start a new header
    // line, and a missing leading slash.
    for (const auto& [address, p] : std::vector<std::pair<std::string, std::string>>{{"not-an-ip", "/leds"},
                                                                                     {"127.0.90.9", "/a b"},
                                                                                     {"127.0.90.9", "/x\r\nX-Injected: 1"},
                                                                                     {"127.0.90.9", "leds"}}) {
        ExchangeRun run;
        auto o = run.start(path, address, request(p), {});
        EXPECT_EQ(o.error, make_error_code(ControllerHttpError::invalidUrl)) << address << p;
    }
    // Read without polling: a target refused up front should not have touched the pool at all.
    EXPECT_EQ(path.provider.getConnectionPoolStats(), (HttpClientProvider::ConnectionPoolStats{0, 0, 0, 100}));
}

TEST_F(ControllerExchangeTest, SharedBodyGoesToManyControllersUncopied) {
    auto& a = fakes.add();
    auto& b = fakes.add();
    TestConfig cfg({{"a", a.address()}, {"b", b.address()}});
    CommandPath path(cfg.config());
    // The image is 300 * 1024 + 3 = 307203 bytes. With 15 bytes of head and 11 of tail,
    // Content-Length must come to 307229.
    auto image = std::make_shared<const std::string>(std::string(300 * 1024, '\x5a') + "end");
    for (auto* d : {&a, &b}) {
        ControllerHttpRequest r = request("/update?name=firmware");
        r.method = boost::beast::http::verb::post;
        r.contentType = "multipart/form-data; boundary=XyZ";
        r.sharedBody = ControllerHttpRequest::SharedBody::of("--XyZ\r\nhead\r\n\r\n", image, "\r\n--XyZ--\r\n");
        ExchangeRun run;
        // The request is moved in, so the test keeps no reference to the image through it, and the
        // use count can fall back to 1 at the end.
        auto o = run.start(path, d->address(), std::move(r), ControllerHttpClient::Deadline::after(10s));
        ASSERT_TRUE(o.ok()) << o.message;
    }
    for (auto* d : {&a, &b}) {
        auto reqs = d->requests();
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].target, "/update?name=firmware");
        EXPECT_EQ(reqs[0].body, "--XyZ\r\nhead\r\n\r\n" + *image + "\r\n--XyZ--\r\n");
        EXPECT_EQ(reqs[0].header("Content-Length"), std::to_string(reqs[0].body.size()));
        EXPECT_EQ(reqs[0].header("Content-Type"), "multipart/form-data; boundary=XyZ");
    }
    // Nothing kept the image once the exchanges ended.
    EXPECT_TRUE(eventually([&] { return image.use_count() == 1; }));
}

// The pool sheds a waiter that can no longer finish in time, and that can come before the
// waiter's own deadline timer: either way the exchange ends as its deadline ends it, told
// "deadline exceeded" and then ended as cancelled, and it never reaches the controller.
TEST_F(ControllerExchangeTest, AnExchangeThePoolShedsEndsAsItsDeadlineWouldEndIt) {
    auto& d = fakes.add();
    auto slow = answer(200, "OK");
    slow.delay = 200ms;
    d.setBehaviour("/slow", slow);
    TestConfig cfg({{"a", d.address()}});
    CommandPath path(cfg.config());
    // Four hold the controller's connections; they answer with 100 ms left to the fifth, less
    // than the hold time the route has just seen.
    std::vector<ExchangeRun> holders(4);
    // Declared after holders on purpose. If an assertion leaves the test early, these futures are
    // destroyed first, and a future from std::async waits for its thread, which still uses its
    // holder.
    std::vector<std::future<ControllerHttpClient::Outcome>> held;
    for (auto& h : holders)
        held.push_back(std::async(std::launch::async, [&path, &d, &h] {
            return h.start(path, d.address(), request("/slow"), ControllerHttpClient::Deadline::after(5000ms));
        }));
    // The fifth may start only when all four requests have been read; otherwise it could take one
    // of the connections itself.
    ASSERT_TRUE(eventually([&] { return d.requestCount() == 4u; }));
    ExchangeRun fifth;
    const auto o = fifth.start(path, d.address(), request("/slow"), ControllerHttpClient::Deadline::after(300ms));
    EXPECT_EQ(o.error, make_error_code(ControllerHttpError::deadlineExceeded));
    ASSERT_TRUE(eventually([&] { return fifth.late->load() == 1; }));
    EXPECT_EQ(fifth.lateOutcome->error, make_error_code(ControllerHttpError::cancelled));
    EXPECT_EQ(fifth.lateOutcome->message, "Request cancelled");
    for (auto& f : held) EXPECT_TRUE(f.get().ok());
    // Still four after the holders have finished: the freed connections were not used to send the
    // fifth request.
    EXPECT_EQ(d.requestCount(), 4u);
    EXPECT_TRUE(eventually([&] { return path.provider.getConnectionPoolStats().leased == 0; }));
}

}  // namespace
}  // namespace orv::test
