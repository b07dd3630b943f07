/*
 * Tests the HTTP client through requests given by URL: its limits per controller, its separate
 * time-outs, connection reuse, redirects, answer size, cancelling, blocking use and shutdown. The
 * helper get() builds a request and start() turns the client's callback into a future, so a test
 * can have several calls in flight and collect them later. Results are checked from three sides:
 * the outcome, the pool figures, and what the fake controller saw. Pool figures are written in the
 * order leased, idle, pending and a last figure that stays 100 throughout.
 */
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <future>

#include "controllers/client/ControllerHttpError.hpp"
#include "support/ControllerFixtures.hpp"

namespace orv::test {
namespace {

using controllers::ControllerHttpClient;
using controllers::ControllerHttpError;
using controllers::ControllerHttpRequest;
using tools::FakeController;
using Clock = std::chrono::steady_clock;

// Leaves settings unset, so the client's defaults apply unless the test fills them in. With close
// set to false the connection may go back to the pool.
ControllerHttpRequest get(const std::string& ip, const std::string& path, bool close = true) {
    ControllerHttpRequest r;
    r.url = "http://" + ip + path;
    if (close) r.headers.emplace_back("Connection", "close");
    return r;
}

// Returns at once, with the call perhaps still running. The handler shares ownership of the
// promise because it can run after this function has returned. A second call of the handler would
// throw from set_value.
std::future<ControllerHttpClient::Outcome> start(ControllerHttpClient& client, ControllerHttpRequest r,
                                                 std::shared_ptr<ControllerHttpClient::Call>* call = nullptr) {
    auto p = std::make_shared<std::promise<ControllerHttpClient::Outcome>>();
    auto f = p->get_future();
    auto c = client.execute(std::move(r), [p](ControllerHttpClient::Outcome o) { p->set_value(std::move(o)); });
    // Handed out only to tests that want to cancel; the others drop their handle and rely on the
    // future alone.
    if (call) *call = c;
    return f;
}

class ControllerHttpClientTest : public ::testing::Test {
protected:
    FakeController fakes{2};
};

TEST_F(ControllerHttpClientTest, IdlePoolStats) {
    TestConfig cfg({});
    CommandPath path(cfg.config());
    EXPECT_EQ(path.provider.getConnectionPoolStats(), (controllers::HttpClientProvider::ConnectionPoolStats{0, 0, 0, 100}));
}

TEST_F(ControllerHttpClientTest, FiveAtOnceToOneAddressLeaseFourAndTheFifthTimesOutWaiting) {
    auto& d = fakes.add();
    FakeController::Behaviour slow;
    slow.delay = 2000ms;
    d.setBehaviour("/leds", slow);
    TestConfig cfg({{"a", d.address()}});
    CommandPath path(cfg.config());
    auto& client = path.provider.getHttpClient();
    std::vector<std::future<ControllerHttpClient::Outcome>> calls;
    // No settings of their own: the 500 ms default wait for a pooled connection applies, and a
    // response time-out long enough for the slow answers.
    for (int i = 0; i < 5; ++i) {
        auto r = get(d.address(), "/leds");
        // The first four need more than the 2000 ms their answers take. The fifth gets no
        // settings, as it should fail while waiting for a connection, before any response time-out
        // matters.
        if (i < 4) r.settings = ControllerHttpRequest::Settings{std::nullopt, 5000ms};
        calls.push_back(start(client, std::move(r)));
        // Holding the loop until four are leased makes sure that the last request is the one that
        // has to wait.
        if (i == 3) {
            ASSERT_TRUE(eventually([&] { return path.provider.getConnectionPoolStats().leased == 4; }));
        }
    }
    // The clock starts after the fifth call was queued, so slightly less than its 500 ms wait is
    // measured; the lower bound of 400 allows for that. The upper bound of 1500 lies below the
    // 2000 ms answers, so a connection coming free cannot explain the end of the wait.
    const auto began = Clock::now();
    ASSERT_TRUE(eventually([&] { return path.provider.getConnectionPoolStats().pending == 1; }));
    EXPECT_EQ(path.provider.getConnectionPoolStats(), (controllers::HttpClientProvider::ConnectionPoolStats{4, 0, 1, 100}));
    auto fifth = calls[4].get();
    const auto waited = msBetween(began, Clock::now());
    EXPECT_EQ(fifth.error, make_error_code(ControllerHttpError::connectionRequestTimeout));
    EXPECT_GE(waited, 400);
    EXPECT_LT(waited, 1500);
    EXPECT_EQ(path.provider.getConnectionPoolStats().pending, 0);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(calls[i].get().answer.status, 200u);
    // The controller's own count confirms the pool's figure: no fifth connection was opened beside
    // the four.
    EXPECT_EQ(d.maxConcurrentConnections(), 4);
    EXPECT_EQ(d.requestCount(), 4u);
    EXPECT_TRUE(eventually([&] { return path.provider.getConnectionPoolStats().leased == 0; }));
}

// Both controllers are stalled, so connecting cannot complete and the connect time-out is the one
// that fires. The second address is missing from the config and therefore takes the Wi-Fi value.
TEST_F(ControllerHttpClientTest, ConnectTimeOutFollowsTheConfiguredControllerTimeout) {
    auto& eth = fakes.add();
    eth.setStalled();
    auto& other = fakes.add();
    other.setStalled();
    TestConfig cfg({{"a", eth.address()}}, json::object{{"controllerEthTimeoutMs", 300}, {"controllerWifiTimeoutMs", 800}});
    CommandPath path(cfg.config());
    auto& client = path.provider.getHttpClient();
    struct Case {
        std::string ip;
        std::int64_t expected;
    };
    for (const Case& c : {Case{eth.address(), 300}, Case{other.address(), 800}}) {
        auto r = get(c.ip, "/health");
        // Far above both connect time-outs, so the response time-out cannot be mistaken for them.
        r.settings = ControllerHttpRequest::Settings{std::nullopt, 5000ms};
        const auto t0 = Clock::now();
        auto o = start(client, r).get();
        const auto took = msBetween(t0, Clock::now());
        EXPECT_EQ(o.error, make_error_code(ControllerHttpError::connectTimeout)) << c.ip << " " << o.message;
        // Timers and clock may differ a little, hence 20 ms less; the window is 280 to 1000 ms for
        // the first case and 780 to 1500 ms for the second.
        EXPECT_GE(took, c.expected - 20) << c.ip;
        EXPECT_LT(took, c.expected + 700) << c.ip;
    }
}

TEST_F(ControllerHttpClientTest, ControllerTimeoutBelowOneMillisecondTakesTheDefault) {
    auto& eth = fakes.add();
    eth.setStalled();
    // Zero is below the smallest accepted value, so the Ethernet default of 500 ms applies, not an
    // immediate failure or an endless wait. The bounds of 480 and 1500 enclose it.
    TestConfig cfg({{"a", eth.address()}}, json::object{{"controllerEthTimeoutMs", 0}});
    CommandPath path(cfg.config());
    auto r = get(eth.address(), "/health");
    r.settings = ControllerHttpRequest::Settings{std::nullopt, 5000ms};
    const auto t0 = Clock::now();
    auto o = start(path.provider.getHttpClient(), r).get();
    const auto took = msBetween(t0, Clock::now());
    EXPECT_EQ(o.error, make_error_code(ControllerHttpError::connectTimeout));
    EXPECT_GE(took, 480);
    EXPECT_LT(took, 1500);
}

TEST_F(ControllerHttpClientTest, RefusedAndTimedOutRequestsAreNotSentAgain) {
    auto& d = fakes.add();
    FakeController::Behaviour silent;
    silent.action = FakeController::Action::Silent;
    d.setBehaviour("/silent", silent);
    const std::string refused = FakeController::unusedAddress();
    TestConfig cfg({{"a", d.address()}});
    CommandPath path(cfg.config());
    auto& client = path.provider.getHttpClient();
    auto r = get(d.address(), "/silent");
    // Connecting succeeds here and only the answer is missing, so the error must be the response
    // time-out and not the connect one.
    r.settings = ControllerHttpRequest::Settings{std::nullopt, 200ms};
    auto o = start(client, r).get();
    EXPECT_EQ(o.error, make_error_code(ControllerHttpError::responseTimeout));
    EXPECT_EQ(o.message, "Read timed out");
    auto o2 = start(client, get(refused, "/leds")).get();
    EXPECT_FALSE(o2.ok());
    // The address has no port, so the message must show the default port 80 that was used.
    EXPECT_NE(o2.message.find("Connect to " + refused + ":80 failed"), std::string::npos) << o2.message;
    // Gives a repeated request time to arrive; counting at once could miss it.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(d.requestCount(), 1u);
}

TEST_F(ControllerHttpClientTest, KeepAliveConnectionIsPooledAndReused) {
    auto& d = fakes.add();
    TestConfig cfg({{"a", d.address()}});
    CommandPath path(cfg.config());
    auto& client = path.provider.getHttpClient();
    auto o = start(client, get(d.address(), "/health", false)).get();
    ASSERT_TRUE(o.ok()) << o.message;
    EXPECT_EQ(path.provider.getConnectionPoolStats(), (controllers::HttpClientProvider::ConnectionPoolStats{0, 1, 0, 100}));
    // If this request opened a new connection instead of taking the idle one, the controller would
    // not be left with exactly one open.
    auto o2 = start(client, get(d.address(), "/health", false)).get();
    ASSERT_TRUE(o2.ok());
    EXPECT_EQ(d.maxConcurrentConnections(), 1);
    EXPECT_EQ(d.openConnections(), 1);
    // "Connection: close" gives the connection up.
    auto o3 = start(client, get(d.address(), "/health", true)).get();
    ASSERT_TRUE(o3.ok());
    // The pool has given the connection up by the time the caller is told, but the controller
    // notices the close a little later, so only its side is polled.
    EXPECT_EQ(path.provider.getConnectionPoolStats(), (controllers::HttpClientProvider::ConnectionPoolStats{0, 0, 0, 100}));
    EXPECT_TRUE(eventually([&] { return d.openConnections() == 0; }));
}

TEST_F(ControllerHttpClientTest, RedirectsOnlyForGetAndOnlyToTheSameController) {
    auto& d = fakes.add();
    auto& other = fakes.add();
    // A relative location stays on the same controller, while a full URL can name another one.
    auto redirect = [](std::string location) {
        FakeController::Behaviour b;
        b.status = 302;
        b.body = "";
        b.headers = {{"Location", std::move(location)}};
        return b;
    };
    d.setBehaviour("/moved", redirect("/leds"));
    d.setBehaviour("/away", redirect("http://" + other.address() + "/leds"));
    d.setBehaviour("/loop1", redirect("/loop2"));
    d.setBehaviour("/loop2", redirect("/loop1"));
    TestConfig cfg({{"a", d.address()}});
    CommandPath path(cfg.config());
    auto& client = path.provider.getHttpClient();

    auto r = get(d.address(), "/moved");
    // Credentials go to the address they were given for: the first request must carry this header,
    // and the one that follows the redirect must not, even on the same controller.
    r.headers.emplace_back("Authorization", "Basic c2VjcmV0");
    auto followed = start(client, r).get();
    ASSERT_TRUE(followed.ok()) << followed.message;
    EXPECT_EQ(followed.answer.status, 200u);
    auto reqs = d.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].target, "/leds");
    EXPECT_EQ(reqs[1].method, "GET");
    EXPECT_TRUE(reqs[0].header("Authorization"));
    EXPECT_FALSE(reqs[1].header("Authorization"));

    // Without this the two requests of the followed redirect would still be counted and the POST
    // could not be seen as a single one.
    d.clearRequests();
    ControllerHttpRequest post = get(d.address(), "/moved");
    post.method = boost::beast::http::verb::post;
    post.body = "[]";
    post.contentType = "application/json; charset=UTF-8";
    // A redirect that is not followed is no error: the caller gets the 302 itself as a normal
    // answer. The same holds for the location on another controller below.
    auto notFollowed = start(client, post).get();
    ASSERT_TRUE(notFollowed.ok());
    EXPECT_EQ(notFollowed.answer.status, 302u);
    EXPECT_EQ(d.requestCount(), 1u);

    auto away = start(client, get(d.address(), "/away")).get();
    ASSERT_TRUE(away.ok());
    EXPECT_EQ(away.answer.status, 302u);
    EXPECT_EQ(other.requestCount(), 0u);

    // The chain goes from /loop1 to /loop2 and back to /loop1; coming back to a place already
    // visited ends it with an error.
    auto loop = start(client, get(d.address(), "/loop1")).get();
    EXPECT_EQ(loop.error, make_error_code(ControllerHttpError::circularRedirect));
}

TEST_F(ControllerHttpClientTest, OverlongAnswerIsUnreadable) {
    auto& d = fakes.add();
    FakeController::Behaviour big;
    // 5 MiB must be refused and 3 MiB accepted in full, which places the limit between the two
    // without stating it.
    big.body = std::string(5 * 1024 * 1024, 'x');
    d.setBehaviour("/big", big);
    FakeController::Behaviour fine;
    fine.body = std::string(3 * 1024 * 1024, 'y');
    d.setBehaviour("/fine", fine);
    TestConfig cfg({{"a", d.address()}});
    CommandPath path(cfg.config());
    auto r = get(d.address(), "/big");
    r.settings = ControllerHttpRequest::Settings{std::nullopt, 5000ms};
    auto o = start(path.provider.getHttpClient(), r).get();
    EXPECT_EQ(o.error, make_error_code(ControllerHttpError::answerTooLarge));
    // start() was given a copy, so the same request can be used again with another URL.
    r.url = "http://" + d.address() + "/fine";
    auto ok = start(path.provider.getHttpClient(), r).get();
    ASSERT_TRUE(ok.ok()) << ok.message;
    EXPECT_EQ(ok.answer.rawBody.size(), 3u * 1024 * 1024);
}

TEST_F(ControllerHttpClientTest, InvalidUrlFailsWithoutTraffic) {
    TestConfig cfg({});
    CommandPath path(cfg.config());
    // In order: a space in the path, a host that is not an IP address, a scheme other than http,
    // and port 0. The failure still arrives through the handler, or get() would block.
    for (const char* url : {"http://10.0.0.1/a b", "http://not-an-ip/leds", "ftp://10.0.0.1/x", "http://10.0.0.1:0/x"}) {
        ControllerHttpRequest r;
        r.url = url;
        auto o = start(path.provider.getHttpClient(), r).get();
        EXPECT_EQ(o.error, make_error_code(ControllerHttpError::invalidUrl)) << url;
    }
    EXPECT_EQ(path.provider.getConnectionPoolStats().leased, 0);
}

TEST_F(ControllerHttpClientTest, CancelEndsTheExchangeAndFreesItsConnection) {
    auto& d = fakes.add();
    FakeController::Behaviour silent;
    silent.action = FakeController::Action::Silent;
    d.setBehaviour("*", silent);
    TestConfig cfg({{"a", d.address()}});
    CommandPath path(cfg.config());
    auto r = get(d.address(), "/leds");
    // Long enough that the cancel, and not a time-out, is what ends the call.
    r.settings = ControllerHttpRequest::Settings{std::nullopt, 10000ms};
    std::shared_ptr<ControllerHttpClient::Call> call;
    auto f = start(path.provider.getHttpClient(), r, &call);
    // Cancelling only after the controller has read the request means that a leased connection
    // with an exchange under way is hit, not a call still waiting to start.
    ASSERT_TRUE(eventually([&] { return d.requestCount() == 1; }));
    call->cancel();
    auto o = f.get();
    EXPECT_EQ(o.error, make_error_code(ControllerHttpError::cancelled));
    EXPECT_TRUE(eventually([&] { return path.provider.getConnectionPoolStats().leased == 0; }));
    EXPECT_TRUE(eventually([&] { return d.openConnections() == 0; }));
}

TEST_F(ControllerHttpClientTest, BlockingWrapperServesWorkersAndRefusesEventLoops) {
    auto& d = fakes.add();
    TestConfig cfg({{"a", d.address()}});
    CommandPath path(cfg.config());
    auto& client = path.provider.getHttpClient();
    std::promise<unsigned> onWorker;
    boost::asio::post(path.executors.workers(),
                      [&] { onWorker.set_value(client.executeBlocking(get(d.address(), "/health")).answer.status); });
    // The posted lambda uses locals by reference, so the test has to wait for its result before
    // going on.
    EXPECT_EQ(onWorker.get_future().get(), 200u);
    std::promise<bool> onLoop;
    // A blocking call on an event loop would hold up the thread that other work on that loop
    // needs, so the client refuses with std::logic_error. It is caught inside the handler so that
    // it does not escape into the loop, and either way the promise gets a value.
    boost::asio::post(path.executors.eventLoop(0), [&] {
        try {
            client.executeBlocking(get(d.address(), "/health"));
            onLoop.set_value(false);
        } catch (const std::logic_error&) {
            onLoop.set_value(true);
        }
    });
    EXPECT_TRUE(onLoop.get_future().get());
}

TEST_F(ControllerHttpClientTest, CleanupLogsItsThreeLinesInOrder) {
    // Declared before the path so that it is still capturing when the path is destroyed.
    LogCapture logs;
    TestConfig cfg({});
    {
        CommandPath path(cfg.config());
        path.provider.cleanup();
        const std::string t = logs.text();
        const auto a = t.find("Shutting down pooled HTTP client");
        const auto b = t.find("HttpClient closed successfully");
        const auto c = t.find("Connection manager closed successfully");
        // Each line must be found before positions are compared: npos is the largest value, so a
        // missing last line would otherwise pass as coming after the others.
        ASSERT_NE(a, std::string::npos);
        ASSERT_NE(b, std::string::npos);
        ASSERT_NE(c, std::string::npos);
        EXPECT_LT(a, b);
        EXPECT_LT(b, c);
        // After cleanup the client can still be called, but the call ends with clientClosed
        // through its handler.
        auto o = start(path.provider.getHttpClient(), get("127.0.0.1", "/x")).get();
        EXPECT_EQ(o.error, make_error_code(ControllerHttpError::clientClosed));
    }
    // Counted after the path has left its scope, so destroying it after an explicit cleanup must
    // not log the shutdown a second time.
    EXPECT_EQ(logs.count("HttpClient closed successfully"), 1u);
}

}  // namespace
}  // namespace orv::test
