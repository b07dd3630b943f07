/*
 * Checks the path of one command to a list of controllers: choosing the time-out, sending,
 * collecting one response record per target and folding the records into the broadcast result.
 * Most tests start fake controllers, register their addresses in a TestConfig, build a CommandPath
 * on it and call collect, which blocks until the responses are there. They then compare the
 * responses, the requests the fakes recorded and the captured log lines. Log lines of an exchange
 * can arrive after collect has returned, so tests that depend on them poll with eventually first.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include "support/ControllerFixtures.hpp"

#include "controllers/fanout/FanOut.hpp"

namespace orv::test {
namespace {

using controllers::ApiV2Service;
using controllers::BroadcastResponseDTO;
using controllers::ControllerPayload;
using controllers::ControllerResponse;
using controllers::FanOut;
using tools::FakeController;
using Clock = std::chrono::steady_clock;

// The delay is the time the fake lets pass before it answers; tests set it above the time-out to
// force a timeout, or stagger it to shuffle the order of completion.
FakeController::Behaviour answer(unsigned status, std::string body, std::chrono::milliseconds delay = 0ms) {
    FakeController::Behaviour b;
    b.status = status;
    b.body = std::move(body);
    b.delay = delay;
    return b;
}

// The 200 fold of answers, each belonging to the target at its position (null: absent).
BroadcastResponseDTO fold(const ApiV2Service::Targets& targets, const std::vector<std::optional<ControllerResponse>>& list,
                          std::int64_t durationMs) {
    // Holds pointers into list, so list must outlive the call below. A null keeps the position of
    // a missing answer; leaving it out would shift the later answers onto the wrong targets.
    std::vector<const ControllerResponse*> entries;
    for (const auto& r : list) entries.push_back(r ? &*r : nullptr);
    return FanOut::buildBroadcastResponse(targets, &entries, durationMs);
}

// A new fixture is built for each test, so request counts start at zero. The fakes are a member
// and therefore outlive the configuration and command path that a test body creates.
class ApiV2ServiceTest : public ::testing::Test {
protected:
    FakeController fakes{2};
};

// Sends one command to seven fakes with different answers and to one address that refuses, then
// checks the folded entry of each. A row's index ties together its fake, its hostname and its
// place in the result.
TEST_F(ApiV2ServiceTest, FoldTableOfAnswers) {
    struct Row {
        FakeController::Behaviour behaviour;
        std::string status;
        std::optional<int> httpStatus;
        std::optional<json::value> response;
        std::optional<std::string> error;
    };
    // A 200 body is parsed as JSON where possible and otherwise kept as a string: null becomes a
    // JSON null, OK becomes the string "OK", and an empty body gives no response at all. For other
    // statuses the code appears only in the error text, and httpStatus stays empty.
    std::vector<Row> rows = {
        {answer(200, "null"), "SUCCESS", 200, json::value(nullptr), std::nullopt},
        {answer(200, "OK"), "SUCCESS", 200, json::value("OK"), std::nullopt},
        {answer(200, R"({"ok":true})"), "SUCCESS", 200, json::parse(R"({"ok":true})"), std::nullopt},
        {answer(200, ""), "SUCCESS", 200, std::nullopt, std::nullopt},
        {answer(404, "Not Found"), "ERROR", std::nullopt, std::nullopt, std::string("HTTP 404: Not Found")},
        {answer(404, ""), "ERROR", std::nullopt, std::nullopt, std::string("HTTP 404: ")},
        {answer(500, "boom"), "ERROR", std::nullopt, std::nullopt, std::string("HTTP 500: boom")},
    };
    std::vector<ControllerEntry> registry;
    std::vector<std::string> ips;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        auto& d = fakes.add();
        d.setBehaviour("/leds", rows[i].behaviour);
        registry.push_back({"c" + std::to_string(i), d.address()});
        ips.push_back(d.address());
    }
    // Registered by its Wi-Fi address only, so that the last entry also shows the WIFI
    // connectivity.
    const std::string refused = FakeController::unusedAddress();
    registry.push_back({"gone", std::nullopt, refused});
    ips.push_back(refused);
    TestConfig cfg(registry);
    CommandPath path(cfg.config());
    const auto targets = path.targetsAt(ips);
    auto responses = path.collect(targets, "leds", false);
    ASSERT_EQ(responses.size(), ips.size());
    auto dto = fold(targets, std::vector<std::optional<ControllerResponse>>(responses.begin(), responses.end()), 99);
    // In order: 8 targets, 4 successes (the 200 rows), 3 failures (404, 404, 500), 1 timeout (the
    // refused address) and the 99 ms handed to fold.
    EXPECT_EQ(dto.summary, (BroadcastResponseDTO::Summary{8, 4, 3, 1, 99}));
    ASSERT_EQ(dto.controllers.size(), 8u);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& c = dto.controllers[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(c.hostname, "c" + std::to_string(i));
        EXPECT_EQ(c.connectivity, "ETH");
        EXPECT_EQ(c.status, rows[i].status);
        EXPECT_EQ(c.httpStatus, rows[i].httpStatus);
        EXPECT_EQ(c.response, rows[i].response);
        EXPECT_EQ(c.error, rows[i].error);
    }
    const auto& last = dto.controllers[7];
    // A refused connection yields no HTTP status, and the fold reports that as a timeout with the
    // same text as a real one.
    EXPECT_EQ(last.status, "TIMEOUT");
    EXPECT_EQ(last.hostname, "gone");
    EXPECT_EQ(last.connectivity, "WIFI");
    EXPECT_EQ(last.error, "Request timeout");
    EXPECT_EQ(last.httpStatus, std::nullopt);
}

TEST_F(ApiV2ServiceTest, FoldOfAbsentBodyUnknownAddressAndAbsentEntry) {
    TestConfig cfg(std::vector<ControllerEntry>{{"a", "10.9.9.1"}});
    CommandPath path(cfg.config());
    std::vector<std::optional<ControllerResponse>> list;
    // Status 503 with an absent body, unlike the empty body in the table above: the error text
    // then ends in "No response" instead of in nothing.
    ControllerResponse noBody{"10.9.9.1", 503, std::nullopt, 7, {}, {}, {}, {}};
    list.push_back(noBody);
    // This address is in no registry entry. The answer still counts as a success, but its entry
    // has neither hostname nor connectivity.
    list.push_back(ControllerResponse{"10.9.9.77", 200, "OK", 3, {}, {}, {}, {}});
    list.push_back(std::nullopt);
    auto dto = fold(path.targetsAt({"10.9.9.1", "10.9.9.77", "10.9.9.1"}), list, 5);
    // Three targets, one success, two failures: the 503 and the missing answer. The missing one is
    // counted in the summary but gets no entry of its own, hence two controllers below.
    EXPECT_EQ(dto.summary, (BroadcastResponseDTO::Summary{3, 1, 2, 0, 5}));
    ASSERT_EQ(dto.controllers.size(), 2u);
    EXPECT_EQ(dto.controllers[0].error, "HTTP 503: No response");
    EXPECT_EQ(dto.controllers[0].durationMs, 7);
    EXPECT_EQ(dto.controllers[1].hostname, std::nullopt);
    EXPECT_EQ(dto.controllers[1].connectivity, std::nullopt);
}

TEST_F(ApiV2ServiceTest, ResultsKeepTargetOrderWhateverOrderTheAnswersCome) {
    std::vector<ControllerEntry> registry;
    std::vector<std::string> ips;
    // Descending delays make the last target answer first and the first one last, so results
    // stored in order of arrival would come out reversed.
    const int delays[] = {250, 180, 110, 40, 0};
    for (int i = 0; i < 5; ++i) {
        auto& d = fakes.add();
        d.setBehaviour("/leds", answer(200, "answer-" + std::to_string(i), std::chrono::milliseconds(delays[i])));
        registry.push_back({"c" + std::to_string(i), d.address()});
        ips.push_back(d.address());
    }
    TestConfig cfg(registry);
    CommandPath path(cfg.config());
    auto responses = path.collect(path.targetsAt(ips), "leds", false);
    ASSERT_EQ(responses.size(), 5u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(responses[i].ip, ips[i]);
        EXPECT_EQ(responses[i].body, "answer-" + std::to_string(i));
        // Each duration is measured per target: the first must show at least 250 ms, while the
        // last may be close to 0.
        EXPECT_GE(responses[i].durationMs, delays[i]);
    }
}

TEST_F(ApiV2ServiceTest, AnswerRecordKeepsXHeadersAndDecodesBadUtf8) {
    auto& d = fakes.add();
    FakeController::Behaviour b = answer(200, "bad \xFF byte");
    b.omitVersionHeaders = true;
    b.headers = {{"x-fwversion", "2.2.0"}, {"X-HWVersion", "HW-9"}, {"X-TTD", "one"}, {"X-TTD", "two"}, {"Xtra", "no"}};
    d.setBehaviour("/health", b);
    TestConfig cfg({{"a", d.address()}});
    CommandPath path(cfg.config());
    auto r = path.collect(path.targetsAt({d.address()}), "health", true);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].status, 200);
    // The byte FF cannot occur in UTF-8, so it is replaced by U+FFFD, which is the three bytes EF
    // BF BD; the text around it is kept.
    EXPECT_EQ(r[0].body, "bad \xEF\xBF\xBD byte");
    // The version is found although the header name came in lower case. The map below is stricter:
    // it leaves out x-fwversion, and also Xtra, which lacks the hyphen.
    EXPECT_EQ(r[0].fw, "2.2.0");
    EXPECT_EQ(r[0].hw, "HW-9");
    // With X-TTD sent twice, the field takes the first value and the map ends up with the last.
    EXPECT_EQ(r[0].ttd, "one");
    EXPECT_EQ(r[0].headers, (std::map<std::string, std::string>{{"X-HWVersion", "HW-9"}, {"X-TTD", "two"}}));
}

TEST_F(ApiV2ServiceTest, TimedOutCommandIsCancelledAndNeverLeavesLater) {
    LogCapture logs;
    auto& d = fakes.add();
    // The answer would take 1000 ms against a time-out of 300 ms, so each of the exchanges has to
    // be cut off.
    d.setBehaviour("/leds", answer(200, "late", 1000ms));
    TestConfig cfg({{"a", d.address()}}, json::object{{"controllerEthTimeoutMs", 300}});
    CommandPath path(cfg.config());
    // Five to one controller: four hold its connections, the fifth waits in the pool.
    auto targets = path.targetsAt({d.address(), d.address(), d.address(), d.address(), d.address()});
    const auto t0 = Clock::now();
    auto r = path.collect(targets, "leds", false);
    const auto took = msBetween(t0, Clock::now());
    ASSERT_EQ(r.size(), 5u);
    for (const auto& x : r) {
        // Status 0 marks a target without an HTTP answer. The lower bound leaves 5 ms for clock
        // rounding, and the upper one lies below the 1000 ms delay, so a run that waited for the
        // answers would fail.
        EXPECT_EQ(x.status, 0);
        EXPECT_GE(x.durationMs, 295);
        EXPECT_LT(x.durationMs, 900);
    }
    EXPECT_LT(took, 900);
    // Waits for the five exchanges to end instead of sleeping past the answers: once each has
    // ended as cancelled, none can send or answer any more, however loaded the machine is. The
    // five share one deadline, so the connection a cancelled one frees never carries the fifth.
    const std::string cancelled =
        "sendToControllerAndGetResponseFull: Call failed to " + d.address() + " (/leds): Request cancelled";
    ASSERT_TRUE(eventually([&] { return logs.count(cancelled) == 5u; }, 20s));
    // The fifth command was cancelled while waiting for a connection, so the fake saw four
    // requests and not five.
    EXPECT_EQ(d.requestCount(), 4u);
    EXPECT_TRUE(eventually([&] { return d.openConnections() == 0; }, 20s));
    // Connections must also leave the pool's books, or cancelled commands would use up its
    // capacity little by little.
    EXPECT_TRUE(eventually(
        [&] {
            return path.provider.getConnectionPoolStats() ==
                   controllers::HttpClientProvider::ConnectionPoolStats{0, 0, 0, 100};
        },
        20s));
    EXPECT_EQ(
        logs.count("sendToControllerAndGetResponseFull: Timeout or error for " + d.address() + " (/leds): null | duration="),
        5u);
    EXPECT_EQ(logs.count(cancelled), 5u);
    EXPECT_EQ(logs.count("Response received"), 0u);
}

TEST_F(ApiV2ServiceTest, LogLinesOfOneCollection) {
    LogCapture logs;
    auto& d = fakes.add();
    d.setBehaviour("/setconfigs", answer(200, R"({"needsReboot":true,"wifiPassword":"echoed"})"));
    const std::string refused = FakeController::unusedAddress();
    TestConfig cfg({{"a", d.address()}, {"b", refused}});
    CommandPath path(cfg.config());
    ApiV2Service::Targets t = path.targetsAt({d.address(), refused});
    // Only the first target carries a payload; the second one therefore logs data=null. carrying
    // returns a target with the payload, which has to be assigned back.
    t[0] = t[0].carrying(ControllerPayload(json::value(json::object{{"wifiSsid", "Home\n"}, {"wifiPassword", "hunter2"}})));
    auto r = path.collect(t, "setconfigs", false, 700);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].status, 200);
    // The controller gets the real password. Masking applies to the log text only, as the checks
    // below show.
    EXPECT_EQ(d.requests().at(0).body, R"({"wifiSsid":"Home\n","wifiPassword":"hunter2"})");
    // The exchanges' lines are written beside the reply, not before it.
    ASSERT_TRUE(eventually(
        [&] {
            return logs.contains("sendToControllerAndGetResponseFull: Response received from " + d.address()) &&
                   logs.contains("sendToControllerAndGetResponseFull: Call failed to " + refused);
        },
        20s));
    // Taken only once both exchanges have logged their end; an earlier copy could lack the lines
    // searched for below.
    const std::string text = logs.text();
    EXPECT_NE(
        text.find("APIv2: send to " + d.address() +
                  "/setconfigs | data={\"wifiSsid\":\"Home\\n\",\"wifiPassword\":\"***\"} | useGet=false | timeout=700ms"),
        std::string::npos)
        << text;
    EXPECT_NE(text.find("APIv2: send to " + refused + "/setconfigs | data=null | useGet=false | timeout=700ms"),
              std::string::npos);
    // Neither the password sent nor the one echoed in the answer may reach the log. The two values
    // differ, so a failure tells which direction leaked.
    EXPECT_EQ(text.find("hunter2"), std::string::npos);
    EXPECT_EQ(text.find("echoed"), std::string::npos);
    EXPECT_NE(text.find("sendToControllerAndGetResponseFull: Response received from " + d.address() +
                        " (/setconfigs) | status=200 | duration="),
              std::string::npos);
    EXPECT_NE(text.find("sendToControllerAndGetResponseFull: Call failed to " + refused + " (/setconfigs): Connect to " +
                        refused + ":80 failed"),
              std::string::npos);
    EXPECT_NE(text.find("Stacktrace (DEBUG)"), std::string::npos);
    EXPECT_NE(text.find("RESPONSE: [Status:200] ["), std::string::npos);
    EXPECT_NE(text.find(R"(ms] [Content:{"needsReboot":true,"wifiPassword":"***"}])"), std::string::npos);
    // The refused target also gets its response line, with status 0 and null content in place of a
    // body.
    EXPECT_NE(text.find("RESPONSE: [Status:0] ["), std::string::npos);
    EXPECT_NE(text.find("ms] [Content:null]"), std::string::npos);
}

TEST_F(ApiV2ServiceTest, EmptyTargetListAndTimeoutChoice) {
    LogCapture logs;
    auto& eth = fakes.add();
    auto& wifi = fakes.add();
    TestConfig cfg({{"a", eth.address(), wifi.address()}}, json::object{{"controllerEthTimeoutMs", 650}});
    CommandPath path(cfg.config());
    EXPECT_TRUE(path.collect({}, "leds", false).empty());
    EXPECT_TRUE(logs.contains("Empty controller list, no call performed"));
    // A time-out argument of 0 leaves the choice to each target: the Ethernet address takes the
    // configured 650 ms, the Wi-Fi address of the same controller the default of 1000 ms. The
    // positive 1234 in the next call overrides the setting.
    path.collect(path.targetsAt({eth.address(), wifi.address()}), "clear", true, 0);
    path.collect(path.targetsAt({eth.address()}), "clear", true, 1234);
    EXPECT_TRUE(logs.contains("APIv2: send to " + eth.address() + "/clear | data=null | useGet=true | timeout=650ms"));
    EXPECT_TRUE(logs.contains("APIv2: send to " + wifi.address() + "/clear | data=null | useGet=true | timeout=1000ms"));
    EXPECT_TRUE(logs.contains("APIv2: send to " + eth.address() + "/clear | data=null | useGet=true | timeout=1234ms"));
}

TEST_F(ApiV2ServiceTest, GetSendsNoBodyAndPostWithoutPayloadSendsNoEntity) {
    auto& d = fakes.add();
    TestConfig cfg({{"a", d.address()}});
    CommandPath path(cfg.config());
    const auto plain = path.targetsAt({d.address()});
    // The payload must be dropped for a GET. Each collect returns before the next one starts, so
    // the recorded requests can be checked by position.
    path.collect({plain[0].carrying(ControllerPayload(std::string("ignored")))}, "clear", true);
    path.collect(plain, "leds", false);
    path.collect({plain[0].carrying(ControllerPayload(std::int32_t{128}))}, "setbrightness", false);
    auto reqs = d.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].body, "");
    EXPECT_FALSE(reqs[0].header("Content-Length"));
    EXPECT_FALSE(reqs[0].header("Content-Type"));
    EXPECT_EQ(reqs[1].method, "POST");
    // A POST without a payload still states a length of 0, but names no content type because there
    // is no content.
    EXPECT_EQ(reqs[1].header("Content-Length"), "0");
    EXPECT_FALSE(reqs[1].header("Content-Type"));
    // A bare number is sent as its decimal digits in plain text.
    EXPECT_EQ(reqs[2].body, "128");
    EXPECT_EQ(reqs[2].header("Content-Type"), "text/plain; charset=UTF-8");
}

}  // namespace
}  // namespace orv::test

namespace orv::test {
namespace {

TEST_F(ApiV2ServiceTest, CompletionTokenFormsServeCoroutinesAndBlockingCallers) {
    auto& d = fakes.add();
    TestConfig cfg({{"a", d.address()}});
    CommandPath path(cfg.config());
    // The same operation is driven by two completion tokens: use_future blocks this thread for the
    // result, while use_awaitable suspends a coroutine on an event loop.
    auto viaFuture =
        path.service.asyncSendToControllers(path.targetsAt({d.address()}), "clear", true, -1, boost::asio::use_future).get();
    ASSERT_EQ(viaFuture.size(), 1u);
    EXPECT_EQ(viaFuture[0].status, 200);
    auto viaCoroutine = boost::asio::co_spawn(
                            path.executors.eventLoop(1),
                            [&]() -> boost::asio::awaitable<ApiV2Service::Responses> {
                                // Command and targets are locals of the coroutine, so they stay
                                // alive in its frame across the co_await. The objects captured by
                                // reference are kept alive by the blocking get() on the test
                                // thread.
                                const std::string command = "leds";
                                auto targets = path.targetsAt({d.address(), d.address()});
                                co_return co_await path.service.asyncSendToControllers(targets, command, false, 300,
                                                                                       boost::asio::use_awaitable);
                            },
                            boost::asio::use_future)
                            .get();
    ASSERT_EQ(viaCoroutine.size(), 2u);
    EXPECT_EQ(viaCoroutine[1].body, "OK");
}

}  // namespace
}  // namespace orv::test
