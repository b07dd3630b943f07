#include <gtest/gtest.h>

#include "support/ControllerFixtures.hpp"

#include "controllers/fanout/EmbeddedJson.hpp"
#include "controllers/fanout/FanOut.hpp"
#include "controllers/fanout/JsonText.hpp"

namespace orv::test {
namespace {

using controllers::ApiV2Service;
using controllers::BroadcastResponseDTO;
using controllers::ControllerResponse;
using controllers::EmbeddedJson;
using controllers::FanOut;
using controllers::JsonText;

ControllerResponse response(const std::string& ip, std::int32_t status, std::optional<std::string> body, std::int64_t ms) {
    return ControllerResponse{ip, status, std::move(body), ms, {}, {}, {}, {}};
}

// The 200 and the 504 body of one fan-out come from one fold: the same entries, described by
// the same targets; only the outcome of each differs.
TEST(FanOutTest, OneFoldGivesThe200AndThe504Body) {
    LogCapture logs;
    TestConfig cfg({{"a", "10.2.0.1", "10.2.0.2"}, {"b", std::nullopt, "10.2.0.3", "WIFI"}});
    CommandPath path(cfg.config());
    auto targets = path.resolve({std::string("a"), std::string("b")}).targets;
    targets.push_back(path.targetsAt({"10.2.0.99"})[0]);
    const std::vector<ControllerResponse> answers = {response("10.2.0.1", 200, R"({"ok":true})", 12),
                                                     response("10.2.0.3", 500, "boom", 7), response("10.2.0.99", 0, {}, 30)};
    const std::vector<const ControllerResponse*> entries = {&answers[0], &answers[1], &answers[2]};
    EXPECT_EQ(
        FanOut::buildBroadcastResponse(targets, &entries, 31).toJsonText(),
        R"({"summary":{"total":3,"success":1,"failed":1,"timeout":1,"durationMs":31},"controllers":[)"
        R"({"hostname":"a","connectivity":"ETH","status":"SUCCESS","httpStatus":200,"response":{"ok":true},"error":null,"durationMs":12},)"
        R"({"hostname":"b","connectivity":"WIFI","status":"ERROR","httpStatus":null,"response":null,"error":"HTTP 500: boom","durationMs":7},)"
        R"({"hostname":null,"connectivity":null,"status":"TIMEOUT","httpStatus":null,"response":null,"error":"Request timeout","durationMs":30}]})");
    EXPECT_EQ(
        FanOut::buildBroadcastResponse(targets, nullptr, 1201).toJsonText(),
        R"({"summary":{"total":3,"success":0,"failed":0,"timeout":3,"durationMs":1201},"controllers":[)"
        R"({"hostname":"a","connectivity":"ETH","status":"TIMEOUT","httpStatus":null,"response":null,"error":"Request timeout","durationMs":1201},)"
        R"({"hostname":"b","connectivity":"WIFI","status":"TIMEOUT","httpStatus":null,"response":null,"error":"Request timeout","durationMs":1201},)"
        R"({"hostname":null,"connectivity":null,"status":"TIMEOUT","httpStatus":null,"response":null,"error":"Request timeout","durationMs":1201}]})");
}

// The replies of real fan-outs are that fold: 200 with the collection, 504 when the deadline
// passes before it, every target TIMEOUT after the time the fan-out took.
TEST(FanOutTest, RepliesAreTheFoldOfTheirOutcome) {
    LogCapture logs;
    TestConfig cfg({{"a", "10.2.0.1"}, {"b", "10.2.0.5"}}, json::object{{"controllerEthTimeoutMs", 200}});
    CommandPath path(cfg.config());
    const auto targets = path.resolve({std::string("a"), std::string("b")}).targets;
    const std::vector<ControllerResponse> answers = {response("10.2.0.1", 200, "OK", 3), response("10.2.0.5", 404, {}, 4)};
    path.helper.setDispatchForTesting(
        [&](const ApiV2Service::Targets&, const std::string&, bool, ApiV2Service::ResponsesHandler h) { h(answers); });
    const auto ok = path.broadcast(path.resolve({std::string("a"), std::string("b")}), "leds", false);
    const std::vector<const ControllerResponse*> entries = {&answers[0], &answers[1]};
    EXPECT_EQ(ok.status, 200u);
    EXPECT_EQ(ok.body, FanOut::buildBroadcastResponse(targets, &entries, ok.body.summary.durationMs));

    std::shared_ptr<ApiV2Service::ResponsesHandler> held;
    path.helper.setDispatchForTesting(
        [&](const ApiV2Service::Targets&, const std::string&, bool, ApiV2Service::ResponsesHandler h) {
            held = std::make_shared<ApiV2Service::ResponsesHandler>(std::move(h));
        });
    const auto late = path.broadcast(path.resolve({std::string("a"), std::string("b")}), "leds", false);
    EXPECT_EQ(late.status, 504u);
    EXPECT_GE(late.body.summary.durationMs, 395);  // 200 ms + 200 ms
    EXPECT_EQ(late.body, FanOut::buildBroadcastResponse(targets, nullptr, late.body.summary.durationMs));
    EXPECT_TRUE(logs.contains("Broadcast 'leds' failed: TimeoutException: no complete answer within 400 ms ["));
}

// Bodies in the compact form are embedded as they came; every other body as the value read from
// it writes itself: the reply's bytes are the same either way.
TEST(FanOutTest, BodiesAreEmbeddedAsTheyCameWhereThatGivesTheSameBytes) {
    const struct {
        std::string body;
        bool compact;
    } rows[] = {
        {R"({"ok":true})", true},
        {R"([1,-2,"x",null,false,{"a":{"b":[]}}])", true},
        {R"({"s":"tab\tquote\" back\\ caf)"
         "\xc3\xa9"
         R"("})",
         true},
        {"123456789012345678", true},
        {R"("just text")", true},
        {R"({"ok": true})", false},  // a blank
        {" {\"ok\":true}", false},
        {R"({"a":1,"a":2})", false},  // a member twice
        {R"({"n":1.5})", false},  // a fraction
        {R"({"n":1e3})", false},
        {"-0", false},
        {"1234567890123456789", false},  // more digits than the form takes
        {R"("\u00e9")", false},  // an escape the serializer does not write
        {R"("a\/b")", false},
        {"\"bad \xff byte\"", false},  // not UTF-8
        {"\"\xed\xa0\x80\"", false},  // a surrogate
        {std::string(17, '[') + std::string(17, ']'), false},
        {std::string(40, '[') + std::string(40, ']'), false},  // deeper than the parser reads
        {"OK", false},  // not JSON
        {"{\"ok\":true} x", false},
        {"null", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.body);
        EXPECT_EQ(JsonText::isCompact(row.body), row.compact);
        if (row.compact) {
            EXPECT_EQ(json::serialize(json::parse(row.body)), row.body);
        }
        const auto embedded = EmbeddedJson::ofBody(row.body);
        ASSERT_TRUE(embedded);
        EXPECT_EQ(embedded->text(), json::serialize(*ApiV2Service::parseJsonOrRaw(row.body)));
    }
    EXPECT_FALSE(EmbeddedJson::ofBody(std::nullopt));
    EXPECT_FALSE(EmbeddedJson::ofBody(""));
}

}  // namespace
}  // namespace orv::test
