/*
 * Drives the setconfigs route end to end: a post goes to the real setup server, which calls fake
 * controllers, and the tests inspect the answer, the requests the controllers received and the
 * captured log. Modern controllers get one JSON request, legacy ones separate plain text requests.
 * The cases cover how a controller's answer maps to the bridge's status, what is left unsent,
 * which failure wins and that the Wi-Fi password stays out of the log. The last test calls the
 * evaluation directly, without a server.
 */
#include <gtest/gtest.h>

#include "ProvisioningTestSupport.hpp"

namespace orv::provisioning_test {
namespace {

class SetConfigsTest : public ::testing::Test {
protected:
    // The order of these members matters: the devices refer into the fleet, the configuration
    // takes their addresses, and the server uses the configuration. The server comes last, so it
    // is destroyed first, while the fleet and the log capture still exist.
    FakeController fleet;
    FakeController::Device& modernCtl = addAt(fleet, "127.0.112.1", modern("ctl-m"));
    FakeController::Device& legacyCtl = addAt(fleet, "127.0.112.2", legacyFw("ctl-l"));
    FakeController::Device& otherCtl = addAt(fleet, "127.0.112.3", modern("ctl-o"));
    // The last value is the stored firmware version, which decides the protocol: 1.9.9 is handled
    // as legacy and 2.0.0 already as modern. The last two entries have no stored version; one has
    // an address with no fake controller added behind it, the other has no address.
    TestConfig cfg{{{"ctl-m", modernCtl.address(), std::nullopt, std::nullopt, std::string("2.1.0")},
                    {"ctl-l", legacyCtl.address(), std::nullopt, std::nullopt, std::string("1.9.9")},
                    {"ctl-o", otherCtl.address(), std::nullopt, std::nullopt, std::string("2.0.0")},
                    {"ctl-unknown-fw", std::string("127.0.112.4")},
                    {"ctl-no-ip", std::nullopt, std::nullopt, std::string("ETH")}}};
    LogCapture logs;
    SetupServer setup{cfg.config()};

    // Compared as exact text, so member order and spacing of the answer count too.
    std::string okBody(int updated, bool reboot) {
        return R"({"status":"ok","updatedControllers":)" + std::to_string(updated) + R"(,"needsReboot":)" +
               (reboot ? "true" : "false") + "}";
    }
};

TEST_F(SetConfigsTest, EvaluationOfTheControllersAnswer) {
    struct Row {
        const char* name;
        FakeController::Behaviour behaviour;
        unsigned status;
        std::string body;  // the bridge's answer
        std::string logged;  // a WARN line that must be there ("" for none)
    };
    const auto ip = modernCtl.address();
    // A 200 counts as updated even when its body is empty or not JSON; the latter just adds a
    // warning. The reboot flag accepts true, the padded string " true " and 1, but not 1.0. A
    // controller's 404 becomes 400, while its 500 and a reset connection, logged as HTTP 0, become
    // 502. If both message and error are present, message is logged.
    const std::vector<Row> rows = {
        {"200 empty", answering(200, ""), 200, okBody(1, false), ""},
        {"true", FakeController::needsReboot("true"), 200, okBody(1, true), ""},
        {"\" true \"", FakeController::needsReboot("\" true \""), 200, okBody(1, true), ""},
        {"1", FakeController::needsReboot("1"), 200, okBody(1, true), ""},
        {"0", FakeController::needsReboot("0"), 200, okBody(1, false), ""},
        {"1.0", FakeController::needsReboot("1.0"), 200, okBody(1, false), ""},
        {"not JSON", answering(200, "done!"), 200, okBody(1, false), "Could not parse setconfigs response for " + ip + ": "},
        {"404 message", answering(404, R"({"message":"no such thing","error":"x"})"), 400,
         R"({"error":"Configuration update failed"})", "Controller " + ip + " rejected setconfigs: no such thing"},
        {"404 error", answering(404, R"({"error":"unknown command"})"), 400, R"({"error":"Configuration update failed"})",
         "Controller " + ip + " rejected setconfigs: unknown command"},
        {"500", answering(500, ""), 502, R"({"error":"Configuration update failed"})",
         "Controller " + ip + " rejected setconfigs: HTTP 500"},
        {"0", acting(FakeController::Action::Reset), 502, R"({"error":"Configuration update failed"})",
         "Controller " + ip + " rejected setconfigs: HTTP 0"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        modernCtl.setBehaviour("/setconfigs", row.behaviour);
        // The log is shared by the rows, so the search starts here; otherwise a line from an
        // earlier row, such as the same rejection prefix, could be counted.
        const auto mark = logs.mark();
        const auto r = setup.post("setconfigs", R"({"ctl-m":{"brightness":99}})");
        EXPECT_EQ(r.status, row.status);
        EXPECT_EQ(r.body, row.body);
        if (!row.logged.empty()) {
            EXPECT_EQ(logs.find(mark, "WARN", row.logged).size(), 1u) << logs.text();
        }
    }
}

TEST_F(SetConfigsTest, ExactBodiesAndContentTypesPerGeneration) {
    const auto r = setup.post("setconfigs", R"({
        "ctl-m": {"segments":"BL;10.x","brightness":12,"ethEnabled":false,"ethIp":"10.0.0.9","wifiSsid":"Home",
                  "wifiPassword":"pw","wifiEnabled":true,"wifiIp":"10.0.1.9"},
        "ctl-l": {"segments":"10.20","brightness":128,"wifiSsid":"ignored","ethIp":"10.0.0.1"},
        "ctl-unknown-fw": null})");
    ASSERT_EQ(r.status, 200u) << r.body;
    // Two, not three: the null entry for ctl-unknown-fw is skipped without turning the answer into
    // a failure.
    EXPECT_EQ(r.body, okBody(2, true));

    const auto sent = requestsFor(modernCtl, "/setconfigs");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json; charset=UTF-8");
    // Compared as parsed JSON, so member order is free. The autoreboot member was not in the
    // request; the bridge adds it.
    EXPECT_EQ(json::parse(sent[0].body), json::parse(R"({"segments":"BL;10.x","brightness":12,"ethEnabled":false,
        "ethIp":"10.0.0.9","wifiSsid":"Home","wifiPassword":"pw","wifiEnabled":true,"wifiIp":"10.0.1.9","autoreboot":true})"));

    // The legacy controller gets one request per setting, with the bare value as the body instead
    // of JSON.
    const auto segs = requestsFor(legacyCtl, "/setsegments");
    const auto bright = requestsFor(legacyCtl, "/setbrightness");
    ASSERT_EQ(segs.size(), 1u);
    ASSERT_EQ(bright.size(), 1u);
    EXPECT_EQ(segs[0].body, "10.20");
    EXPECT_EQ(segs[0].header("Content-Type"), "text/plain; charset=UTF-8");
    EXPECT_EQ(bright[0].body, "128");
    EXPECT_EQ(bright[0].header("Content-Type"), "text/plain; charset=UTF-8");
    EXPECT_EQ(legacyCtl.requestCount(), 2u);  // the Wi-Fi and Ethernet members never reach it
}

TEST_F(SetConfigsTest, NothingToSendCountsAsNotUpdated) {
    // Three ways to have nothing to send: an empty object, only members that legacy firmware does
    // not take, and null. None is an error, so the answer is 200 with zero updated.
    auto r = setup.post("setconfigs", R"({"ctl-m":{},"ctl-l":{"wifiSsid":"x","ethEnabled":true},"ctl-o":null})");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, okBody(0, false));
    EXPECT_EQ(modernCtl.requestCount() + legacyCtl.requestCount() + otherCtl.requestCount(), 0u);

    // A controller without a stored version is legacy: only digits and dots, else nothing is sent.
    r = setup.post("setconfigs", R"({"ctl-unknown-fw":{"segments":"10.x","brightness":5}})");
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(errorOf(r), "Configuration update failed");
    EXPECT_EQ(logs.count("WARN", "Controller 127.0.112.4 runs legacy firmware and rejects segments value '10.x'"), 1);
    for (const std::string bad : {"", "10.20x", "a"}) {
        r = setup.post("setconfigs", R"({"ctl-l":{"segments":")" + bad + R"(","brightness":5}})");
        EXPECT_EQ(r.status, 400u) << bad;
    }
    // The brightness of 5 was valid in each of these requests, yet it was not sent either: a bad
    // segments value stops the whole entry before the first request.
    EXPECT_EQ(legacyCtl.requestCount(), 0u);
}

TEST_F(SetConfigsTest, RefusalsBeforeAnyController) {
    auto r = setup.post("setconfigs", "{}");
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(errorOf(r), "No controllers provided");
    EXPECT_EQ(logs.count("WARN", "No controllers in the request; no action performed"), 1);

    r = setup.post("setconfigs", R"({"alpha":{"brightness":1},"beta":{"brightness":2}})");
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(errorOf(r), "No authorized controller");
    // Refused hostnames are listed in request order.
    EXPECT_EQ(logs.count("WARN", "No authorized controller found in the request; refused: [alpha, beta]"), 1);

    r = setup.post("setconfigs", R"({"ctl-no-ip":{"brightness":1}})");
    EXPECT_EQ(errorOf(r), "No authorized controller");
    EXPECT_EQ(logs.count("WARN", "No IP configured for authorized hostname: 'ctl-no-ip'"), 1);
    // The list is empty because ctl-no-ip is a known hostname; it lacks only an address. The
    // client sees the same error in both cases, and the log tells them apart.
    EXPECT_EQ(logs.count("WARN", "No authorized controller found in the request; refused: []"), 1);

    // Outside text reaches the log escaped.
    r = setup.post("setconfigs", R"({"evil\nINFO forged":{"brightness":1}})");
    // The JSON escape in the request decodes to a real newline in the hostname. The log must show
    // a backslash and an n instead, so the entry stays on one line.
    EXPECT_TRUE(logs.contains("refused: [evil\\nINFO forged]")) << logs.text();
}

// The status follows the order of the request, not the order in which controllers finish: the
// silent one answers last, yet its 502 wins when it is named first.
TEST_F(SetConfigsTest, FirstFailureInRequestOrderGivesTheStatus) {
    otherCtl.setBehaviour("/setconfigs", acting(FakeController::Action::Silent));  // times out: 502
    modernCtl.setBehaviour("/setconfigs", answering(400, R"({"error":"bad"})"));  // 400
    auto r = setup.post("setconfigs", R"({"ctl-o":{"brightness":1},"ctl-m":{"brightness":1}})");
    EXPECT_EQ(r.status, 502u);
    r = setup.post("setconfigs", R"({"ctl-m":{"brightness":1},"ctl-o":{"brightness":1}})");
    EXPECT_EQ(r.status, 400u);
    // A later duplicate replaces the value at the first position.
    r = setup.post("setconfigs", R"({"ctl-o":{"brightness":1},"ctl-m":{"brightness":1},"ctl-o":{"brightness":2}})");
    // ctl-o keeps its first place, so its 502 still leads. Had the duplicate moved it to the end,
    // ctl-m would come first and give 400.
    EXPECT_EQ(r.status, 502u);
    EXPECT_EQ(errorOf(r), "Configuration update failed");
}

TEST_F(SetConfigsTest, WifiPasswordNeverReachesTheLogInTheClear) {
    // The quote in the password gives it two spellings, plain and with a backslash as in JSON
    // text. Both are searched for, since a log line may hold either the decoded value or the raw
    // body.
    const std::string secret = "Sup3r-s3cret\"pw";
    const std::string body = R"({"ctl-m":{"wifiSsid":"Home","wifiPassword":"Sup3r-s3cret\"pw"}})";
    const std::string jsonEscaped = R"(Sup3r-s3cret\"pw)";
    struct Row {
        const char* name;
        FakeController::Behaviour behaviour;
        bool echoInJsonString = false;
    };
    // The controllers echo the request back along different paths: inside a JSON error member, as
    // an error in plain text, and in a 200 whose extra opening brace makes it unparsable, which
    // leads to the parse warning.
    const std::vector<Row> rows = {
        {"accepted", FakeController::needsReboot("true")},
        {"echo in message", FakeController::echoingError(400, "message"), true},
        {"echo in error", FakeController::echoingError(500, "error"), true},
        {"echo as text", FakeController::echoingError(422, "")},
        {"echo, not JSON, 200", fromRequest(200, [](const FakeController::Request& r) { return "{" + r.body; })},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        modernCtl.setBehaviour("/setconfigs", row.behaviour);
        const auto mark = logs.mark();
        setup.post("setconfigs", body);
        if (row.echoInJsonString) {
            EXPECT_EQ(logs.find(mark, "WARN", "Controller " + modernCtl.address() + " rejected setconfigs: ").size(), 1u);
        }
        // Every line, the command path's own "RESPONSE:" line included.
        std::string text;
        for (const auto& l : logs.since(mark)) text += l.message + "\n";
        // Shows that the send was logged at all; without it the absence checks below would also
        // pass on an empty capture.
        EXPECT_NE(text.find("APIv2: send to"), std::string::npos) << text;
        EXPECT_EQ(text.find(secret), std::string::npos) << text;
        EXPECT_EQ(text.find(jsonEscaped), std::string::npos) << text;
        // This prefix has no character that needs escaping, so it also catches the password when
        // echoed text has been escaped more than once.
        EXPECT_EQ(text.find("Sup3r"), std::string::npos) << text;
    }
    const auto sent = requestsFor(modernCtl, "/setconfigs");
    ASSERT_FALSE(sent.empty());
    // Hiding the password concerns the log alone: the controller must still receive it unchanged,
    // quote included.
    EXPECT_EQ(json::parse(sent[0].body).at("wifiPassword"), json::value(secret));
}

// An absent result and an empty set of responses are treated alike: each gives 502 and logs one
// warning, hence the count of two.
TEST(SetConfigsEvaluateTest, NoExchangeIsA502) {
    LogCapture logs;
    EXPECT_EQ(ControllerConfigResource::evaluateSetConfigsResponse("10.0.0.1", std::nullopt),
              SetConfigsControllerResult::error("10.0.0.1", 502, "Configuration update failed"));
    EXPECT_EQ(
        ControllerConfigResource::evaluateSetConfigsResponse("10.0.0.1", controllers::ApiV2Service::Responses{}).statusCode,
        502);
    EXPECT_EQ(logs.count("WARN", "No response from controller 10.0.0.1"), 2);
}

}  // namespace
}  // namespace orv::provisioning_test
