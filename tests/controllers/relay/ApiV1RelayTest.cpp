/*
 * Drives the relay over real HTTP on a loopback port and compares three views of one exchange: the
 * client's answer, the requests the fake controllers recorded, and the log lines written
 * meanwhile. Cases mostly sit in tables, and a loop sets up the fakes, takes a log mark, sends,
 * then checks. The mark has to come before the send, because log searches start from it. Tests
 * that count requests per case also clear the fakes' records first, as the fakes live as long as
 * the test. The last test needs no server and checks the response type and the summary line
 * directly.
 */
#include <gtest/gtest.h>

#include <future>

#include <limits>

#include "RelayFixture.hpp"

using namespace orv::apiv1_test;
using orv::controllers::ApiV1Response;
using orv::controllers::ApiV1Service;
using orv::tools::FakeController;

namespace {

// Adds nothing to the fixture; it gives these tests their own suite name. GoogleTest builds a new
// fixture object per test, so config updates and fake behaviours set in one test do not reach the
// next.
class ApiV1RelayTest : public RelayFixture {};

// A string shorter than the prefix compares unequal instead of throwing, because substr clamps its
// length to what is there.
bool startsWith(const std::string& s, std::string_view p) { return std::string_view(s).substr(0, p.size()) == p; }
bool endsWith(const std::string& s, std::string_view p) {
    // The size test must come first: with "ms" and a five-character suffix, 2 - 5 wraps to a huge
    // unsigned offset and substr would throw out_of_range.
    return s.size() >= p.size() && std::string_view(s).substr(s.size() - p.size()) == p;
}

TEST_F(ApiV1RelayTest, AddressingPicksTheOneRegisteredController) {
    struct Case {
        std::string query;
        unsigned status;
        std::string body;
        std::string receiver;  // "" = no controller is contacted
        std::vector<std::pair<std::string, std::string>> logs;  // level, exact message
        bool quiet = false;  // no WARN line at all
    } cases[] = {
        {"hostname=lamp1", 200, "OK", kLamp1, {{"INFO", "GET 127.0.60.1/leds"}}},
        {"hostname=lamp1&ip=127.0.60.9", 200, "OK", kLamp1, {{"INFO", "GET 127.0.60.1/leds"}}},
        {"hostname=%20lamp1%09", 200, "OK", kLamp1, {{"INFO", "GET 127.0.60.1/leds"}}},
        {"ip=127.0.60.1", 200, "OK", kLamp1, {{"INFO", "GET 127.0.60.1/leds"}}},
        {"ip=127.0.60.1:80", 200, "OK", kLamp1, {{"INFO", "GET 127.0.60.1/leds"}}},
        {"hostname=%20&ip=127.0.60.1", 200, "OK", kLamp1, {{"INFO", "GET 127.0.60.1/leds"}}},
        {"hostname=lamp2", 200, "OK", kLamp2Wifi, {{"INFO", "GET 127.0.60.3/leds"}}},
        {"ip=127.0.60.2", 200, "OK", kLamp2Eth, {{"INFO", "GET 127.0.60.2/leds"}}},
        {"hostname=nosuch", 400, "Unknown host", "", {{"WARN", "[V1] Unknown hostname: 'nosuch'"}}},
        {"hostname=LAMP1", 400, "Unknown host", "", {{"WARN", "[V1] Unknown hostname: 'LAMP1'"}}},
        {"hostname=nosuch&ip=127.0.60.1", 400, "Unknown host", "", {{"WARN", "[V1] Unknown hostname: 'nosuch'"}}},
        {"hostname=lamp3", 400, "Unknown host", "", {{"WARN", "[V1] Unknown hostname: 'lamp3'"}}},
        {"hostname=x%0D%0AINFO%20forged",
         400,
         "Unknown host",
         "",
         {{"WARN", "[V1] Unknown hostname: 'x\\r\\nINFO forged'"}}},
        {"", 400, "Unknown host", "", {}, true},
        {"ip=", 400, "Unknown host", "", {}, true},
        {"ip=not-an-ip", 400, "Unknown host", "", {}, true},
        {"ip=127.0.60.01", 400, "Unknown host", "", {}, true},
        {"ip=127.0.60.9", 403, "Forbidden", "", {{"WARN", "[V1] Refused request to unauthorized IP: 127.0.60.9"}}},
        {"ip=127.0.60.9:8080", 403, "Forbidden", "", {{"WARN", "[V1] Refused request to unauthorized IP: 127.0.60.9"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        // Without this, receiver() would still count the previous row's request and report two
        // requests or "<several>".
        clearRequests();
        const auto mark = logs->mark();
        // The row with no query also drops the question mark, so the bare path is tested.
        auto r = get("api/v1/leds" + (c.query.empty() ? std::string() : "?" + c.query));
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
        const auto got = receiver();
        EXPECT_EQ(got.first, c.receiver);
        if (!c.receiver.empty()) {
            EXPECT_EQ(got.second, 1u);
            auto reqs = fake(c.receiver).requests();
            // Stops the test before reqs[0] is read from an empty list.
            ASSERT_EQ(reqs.size(), 1u);
            EXPECT_EQ(reqs[0].method, "GET");
            // The addressing query is used up by the relay; the controller sees the bare path.
            EXPECT_EQ(reqs[0].target, "/leds");
        }
        for (const auto& [level, message] : c.logs) {
            auto found = logs->find(mark, level, message);
            EXPECT_EQ(found.size(), 1u) << level << " " << message;
            if (!found.empty()) {
                // Elsewhere the search is given just the start of a message, so a hit alone does
                // not prove the whole text. The equality also catches extra text after it.
                EXPECT_EQ(found[0], message);
            }
        }
        // A row without expected lines makes the loop above run zero times and so proves nothing
        // about the log; this flag turns silence into a check.
        if (c.quiet) {
            EXPECT_TRUE(logs->find(mark, "WARN", "").empty());
        }
    }
}

TEST_F(ApiV1RelayTest, ControllerAnswerIsPassedThrough) {
    using Behaviour = FakeController::Behaviour;
    struct Case {
        std::string name;
        std::string host;
        Behaviour behaviour;
        unsigned status;
        std::string body;
        std::optional<std::string> fw;  // X-FWVersion the client gets
        // The summary is matched in two pieces because the elapsed milliseconds between them
        // differ from run to run.
        std::string summaryStart, summaryEnd;
    };
    auto answer = [](unsigned status, std::string body, std::string contentType = "text/plain", bool omitVersions = false,
                     std::vector<std::pair<std::string, std::string>> headers = {}) {
        Behaviour b;
        b.status = status;
        b.body = std::move(body);
        b.contentType = std::move(contentType);
        b.omitVersionHeaders = omitVersions;
        b.headers = std::move(headers);
        return b;
    };
    const Case cases[] = {
        {"ok with the controller's version", "lamp1", answer(200, "OK"), 200, "OK", "2.1.0",
         "RESPONSE: [Status:200] [FW:2.1.0] [", "ms] [Content:OK]"},
        {"error status and text kept", "lamp1", answer(404, "Not here"), 404, "Not here", "2.1.0",
         "RESPONSE: [Status:404] [FW:2.1.0] [", "ms] [Content:Not here]"},
        {"server error with a JSON body", "lamp1", answer(500, R"({"error":"boom"})", "application/json"), 500,
         R"({"error":"boom"})", "2.1.0", "RESPONSE: [Status:500] [FW:2.1.0] [", R"(ms] [Content:{"error":"boom"}])"},
        {"version from the registry", "lamp1", answer(200, "OK", "text/plain", true), 200, "OK", "1.4.2",
         "RESPONSE: [Status:200] [FW:1.4.2] [", "ms] [Content:OK]"},
        {"no version anywhere", "lamp2", answer(200, "OK", "text/plain", true), 200, "OK", std::nullopt,
         "RESPONSE: [Status:200] [", "ms] [Content:OK]"},
        {"version header in lower case", "lamp2", answer(201, "made", "text/plain", true, {{"x-fwversion", "3.0.0"}}), 201,
         "made", "3.0.0", "RESPONSE: [Status:201] [FW:3.0.0] [", "ms] [Content:made]"},
        {"body in its declared charset", "lamp2", answer(200, "caf\xE9", "text/plain; charset=ISO-8859-1"), 200,
         "caf\xC3\xA9", "2.1.0", "RESPONSE: [Status:200] [FW:2.1.0] [", "ms] [Content:caf\xC3\xA9]"},
        {"line breaks folded in the log only", "lamp2", answer(200, "a\r\n\t b\nc"), 200, "a\r\n\t b\nc", "2.1.0",
         "RESPONSE: [Status:200] [FW:2.1.0] [", "ms] [Content:a  b c]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The behaviour has to be set on the address the hostname resolves to, which for lamp2 is
        // its Wi-Fi one; set on the Ethernet fake it would have no effect on the exchange.
        const std::string address = c.host == "lamp1" ? kLamp1 : kLamp2Wifi;
        fake(address).setBehaviour("/leds", c.behaviour);
        const auto mark = logs->mark();
        auto r = get("api/v1/leds?hostname=" + c.host);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
        if (c.fw) {
            EXPECT_EQ(r.header("x-fwversion"), *c.fw);
        } else {
            EXPECT_FALSE(r.hasHeader("x-fwversion"));
        }
        // Of the controller's headers only its firmware version is passed on.
        EXPECT_FALSE(r.hasHeader("x-hwversion"));
        EXPECT_FALSE(r.hasHeader("x-ttd"));
        auto summary = logs->find(mark, "INFO", "RESPONSE:");
        ASSERT_EQ(summary.size(), 1u);
        EXPECT_TRUE(startsWith(summary[0], c.summaryStart)) << summary[0];
        EXPECT_TRUE(endsWith(summary[0], c.summaryEnd)) << summary[0];
        // lamp1 and lamp2 serve several rows, so the canned answer is removed before the next one.
        fake(address).clearBehaviours();
    }
}

// The gate, the resolution, the admission and the recorded firmware all read the snapshot the
// request was routed with: a controller removed while its exchange runs is relayed as resolved.
TEST_F(ApiV1RelayTest, AControllerRemovedMidRequestIsRelayedAsResolved) {
    FakeController::Behaviour slow;
    slow.body = "OK";
    // With the controller sending no version, the 1.4.2 expected below can come only from the
    // registry entry that is removed during the exchange.
    slow.omitVersionHeaders = true;
    // Long enough to change the config while the exchange is open, yet below the client's 500 ms
    // read time-out, which would turn the answer into a 503.
    slow.delay = std::chrono::milliseconds(300);
    fake(kLamp1).setBehaviour("/leds", slow);
    // The call blocks until the reply arrives, so it needs its own thread; the async policy rules
    // out a deferred start inside reply.get().
    auto reply = std::async(std::launch::async, [&] { return get("api/v1/leds?hostname=lamp1"); });
    // The removal must wait until the controller has the request. Done earlier, it could come
    // before routing, and the hostname would then be unknown.
    ASSERT_TRUE(eventually([&] { return fake(kLamp1).requestCount() == 1; }));
    // lamp1 is the first entry in kConfig, so erasing begin() removes it; reordering that list
    // would break this test.
    config->update([](orv::core::ConfigDTO& c) { c.controllers->erase(c.controllers->begin()); });
    const auto r = reply.get();
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, "OK");
    EXPECT_EQ(r.header("x-fwversion"), "1.4.2");
    // The next request resolves in the new snapshot.
    EXPECT_EQ(get("api/v1/leds?hostname=lamp1").status, 400u);
    // The two ways of addressing fail differently after the removal: the name no longer resolves,
    // while the address is still well formed but not registered.
    EXPECT_EQ(get("api/v1/leds?ip=" + kLamp1).status, 403u);
}

// Path case and body text are kept, but some things do change on the way out: a GET on check goes
// to "/", while a POST keeps "/check"; the query is dropped, including x=1; a POST leaves as
// text/plain even if it came as JSON or had no body.
TEST_F(ApiV1RelayTest, RequestsGoOutAsTheClientWroteThem) {
    struct Case {
        std::string method, target, body;
        std::map<std::string, std::string> headers;
        std::string sentMethod, sentTarget, sentBody;
        // An empty optional means the header must be absent, not blank.
        std::optional<std::string> sentContentType;
        std::string log;
    } cases[] = {
        {"GET", "api/v1/check?hostname=lamp1", "", {}, "GET", "/", "", std::nullopt, "Check 127.0.60.1"},
        {"POST",
         "api/v1/check?hostname=lamp1",
         "x",
         {{"Content-Type", "text/plain"}},
         "POST",
         "/check",
         "x",
         "text/plain",
         "POST 127.0.60.1/check"},
        {"GET", "api/v1/Leds?hostname=lamp1&x=1", "", {}, "GET", "/Leds", "", std::nullopt, "GET 127.0.60.1/Leds"},
        {"GET",
         "api/v1/randomLeds?hostname=lamp1",
         "",
         {},
         "GET",
         "/randomLeds",
         "",
         std::nullopt,
         "GET 127.0.60.1/randomLeds"},
        {"POST",
         "api/v1/leds?hostname=lamp1",
         R"([{"i":1,"c":"*"}])",
         {{"Content-Type", "application/json"}},
         "POST",
         "/leds",
         R"([{"i":1,"c":"*"}])",
         "text/plain",
         "POST 127.0.60.1/leds"},
        {"POST",
         "api/v1/segments?ip=127.0.60.1",
         "caf\xE9",
         {{"Content-Type", "text/plain; charset=ISO-8859-1"}},
         "POST",
         "/segments",
         "caf\xC3\xA9",
         "text/plain",
         "POST 127.0.60.1/segments"},
        {"POST", "api/v1/clear?hostname=lamp1", "", {}, "POST", "/clear", "", "text/plain", "POST 127.0.60.1/clear"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        clearRequests();
        const auto mark = logs->mark();
        auto r = send(c.method, c.target, c.body, c.headers);
        auto reqs = fake(kLamp1).requests();
        ASSERT_EQ(reqs.size(), 1u);
        // Counts over the whole set of fakes, so a second copy sent to another controller would
        // fail here.
        EXPECT_EQ(totalRequests(), 1u);
        EXPECT_EQ(reqs[0].method, c.sentMethod);
        EXPECT_EQ(reqs[0].target, c.sentTarget);
        EXPECT_EQ(reqs[0].body, c.sentBody);
        EXPECT_EQ(reqs[0].header("Connection"), std::optional<std::string>("close"));
        EXPECT_EQ(reqs[0].header("Content-Type"), c.sentContentType);
        EXPECT_EQ(logs->find(mark, "INFO", c.log).size(), 1u);
        // The subject is what goes out, so the answer just has to have a status.
        EXPECT_NE(r.status, 0u);
    }
    // The payload is logged at DEBUG.
    const auto mark = logs->mark();
    send("POST", "api/v1/leds?hostname=lamp1", "hello", {{"Content-Type", "text/plain"}});
    EXPECT_EQ(logs->find(mark, "DEBUG", "Payload: hello").size(), 1u);
}

// The hostname is valid, so the 415 is due to the content type alone, and the zero count shows
// that the refusal comes before the exchange.
TEST_F(ApiV1RelayTest, OtherBodyTypesAreRefusedWithoutContactingAController) {
    auto r = send("POST", "api/v1/leds?hostname=lamp1", "\x89PNG", {{"Content-Type", "image/png"}});
    EXPECT_EQ(r.status, 415u);
    EXPECT_EQ(totalRequests(), 0u);
}

// Both kinds of failure give 503, and the body tells them apart: "Timeout" when the relay's
// deadline ends the wait, "KO" when the exchange itself fails first. On Ethernet 250 ms is below
// the client's 500 ms; on Wi-Fi the 1000 ms setting is above it.
TEST_F(ApiV1RelayTest, SilentAndRefusingControllers) {
    FakeController::Behaviour silent;
    silent.action = FakeController::Action::Silent;
    fake(kMute).setBehaviour("*", silent);
    fake(kMuteWifi).setBehaviour("*", silent);
    // The Ethernet time-out well below the client's own 500 ms read time-out, so that the
    // relay's deadline (150 + 100 ms) ends a silent exchange first.
    config->update([](orv::core::ConfigDTO& c) { c.controllerEthTimeoutMs = 150; });

    struct Case {
        std::string method, target;
        std::string body;  // 503 answer
        std::string warn;  // "" = none
        std::string error;  // prefix of the exchange's ERROR line ("" = none expected before the answer)
        std::string address;
        // False for the offline controller: nothing listens there, so the connection fails before
        // a request can be recorded.
        bool sent;
    } cases[] = {
        {"GET", "api/v1/leds?hostname=mute", "Timeout", "Timeout or error for GET 127.0.60.5/leds: null", "", kMute, true},
        {"GET", "api/v1/check?hostname=mute", "Timeout", "Timeout or error for check 127.0.60.5: null", "", kMute, true},
        {"POST", "api/v1/leds?ip=127.0.60.5", "Timeout", "Timeout or error for POST 127.0.60.5/leds: null", "", kMute, true},
        // Wi-Fi time-out 1000 ms: the client's read time-out (500 ms) fails the exchange first.
        {"GET", "api/v1/leds?hostname=mutewifi", "KO", "", "Error during GET call /leds in ", kMuteWifi, true},
        {"POST", "api/v1/segments?hostname=mutewifi", "KO", "", "Error during POST call /segments in ", kMuteWifi, true},
        {"GET", "api/v1/clear?hostname=offline", "KO", "", "Error during GET call /clear in ", kOffline, false},
        {"GET", "api/v1/check?hostname=offline", "KO", "", "Error during GET call / in ", kOffline, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        clearRequests();
        const auto mark = logs->mark();
        auto r = send(c.method, c.target, c.method == "POST" ? "x" : "");
        EXPECT_EQ(r.status, 503u);
        EXPECT_EQ(r.body, c.body);
        EXPECT_FALSE(r.hasHeader("x-fwversion"));
        if (!c.warn.empty()) {
            EXPECT_EQ(logs->find(mark, "WARN", c.warn).size(), 1u);
            // The exchange is not cancelled: it still ends on its own and logs its failure.
            EXPECT_TRUE(eventually([&] { return !logs->find(mark, "ERROR", "Error during ").empty(); }));
        } else {
            EXPECT_TRUE(logs->find(mark, "WARN", "Timeout or error").empty());
            auto errors = logs->find(mark, "ERROR", c.error);
            ASSERT_EQ(errors.size(), 1u);
            // Cuts the line at its first colon and checks that a duration ends that part, as in
            // "Error during GET call /leds in 501ms" followed by the reason.
            EXPECT_TRUE(endsWith(errors[0].substr(0, errors[0].find(':')), "ms")) << errors[0];
        }
        EXPECT_EQ(fake(c.address).requestCount(), c.sent ? 1u : 0u);
    }
}

// An absurd time-out in the file is a long deadline, not one that has already passed: the
// client's own read time-out ends the silent exchange.
TEST_F(ApiV1RelayTest, HugeTimeoutDoesNotExpireTheDeadlineAtOnce) {
    FakeController::Behaviour silent;
    silent.action = FakeController::Action::Silent;
    fake(kMute).setBehaviour("*", silent);
    // Three ways to overflow. The maximum overflows as soon as 100 ms is added; the maximum less
    // 100 survives the addition but not a conversion to nanoseconds; 20,000,000,000,000 ms looks
    // moderate, yet is 2e19 ns, above the 64-bit limit of about 9.2e18.
    for (const std::int64_t timeout : {std::numeric_limits<std::int64_t>::max(),
                                       std::numeric_limits<std::int64_t>::max() - 100, std::int64_t{20'000'000'000'000}}) {
        SCOPED_TRACE(timeout);
        config->update([timeout](orv::core::ConfigDTO& c) { c.controllerEthTimeoutMs = timeout; });
        const auto mark = logs->mark();
        auto r = get("api/v1/leds?hostname=mute");
        EXPECT_EQ(r.status, 503u);
        // "Timeout" here would mean that the deadline had wrapped into the past.
        EXPECT_EQ(r.body, "KO");
        EXPECT_TRUE(logs->find(mark, "WARN", "Timeout or error").empty());
        EXPECT_EQ(logs->find(mark, "ERROR", "Error during GET call /leds in ").size(), 1u);
    }
}

// The controller does answer, with a success status, but the relay does not pass the 204 on: an
// empty body is treated like a broken exchange.
TEST_F(ApiV1RelayTest, AnswerWithoutBodyIsAFailedExchange) {
    FakeController::Behaviour b;
    b.status = 204;
    b.body = "";
    fake(kLamp1).setBehaviour("/clear", b);
    const auto mark = logs->mark();
    auto r = get("api/v1/clear?hostname=lamp1");
    EXPECT_EQ(r.status, 503u);
    EXPECT_EQ(r.body, "KO");
    EXPECT_EQ(logs->find(mark, "ERROR", "Error during GET call /clear in ").size(), 1u);
}

TEST(ApiV1Units, SummaryLineAndResponseHeaders) {
    ApiV1Response r(200, "OK");
    r.addHeader("X-FWVersion", "1.0.0");
    // Adding a name again replaces its value, so one header remains and the summary shows 1.4.2.
    r.addHeader("X-FWVersion", "1.4.2");
    EXPECT_EQ(r.getHeaders().size(), 1u);
    EXPECT_EQ(ApiV1Service::summaryLine(r, 37), "RESPONSE: [Status:200] [FW:1.4.2] [37ms] [Content:OK]");
    // With no version header the FW part disappears altogether, and the control byte is written as
    // a visible escape so that it cannot disturb the log line.
    ApiV1Response plain(404, "no\x01pe");
    EXPECT_EQ(ApiV1Service::summaryLine(plain, 5), "RESPONSE: [Status:404] [5ms] [Content:no\\u0001pe]");
    const ApiV1Response empty;
    // A default response has status 0, which is no HTTP status; it must be filled in before it is
    // sent.
    EXPECT_EQ(empty.getStatusCode(), 0);
    EXPECT_TRUE(empty.getBody().empty());
    EXPECT_TRUE(empty.getHeaders().empty());
    auto http = r.toHttpResponse();
    EXPECT_EQ(http.status, 200u);
    EXPECT_EQ(http.body, "OK");
    // The conversion must carry the header over exactly once; the assertion also guards the
    // indexing below.
    ASSERT_EQ(http.headers.size(), 1u);
    EXPECT_EQ(http.headers[0].first, "X-FWVersion");
    EXPECT_EQ(http.headers[0].second, "1.4.2");
}

}  // namespace
