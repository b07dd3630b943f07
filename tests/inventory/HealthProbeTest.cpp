/*
 * Checks the probe of a single controller: getHealth requests /health from a fake device and turns
 * the answer into a HealthResponseDTO. Callers have to tell three results apart: a filled record,
 * an empty record for a 200 answer without a usable document, and no value when the call failed or
 * the status was an error. The service is used directly through the provider of a CommandPath,
 * with no Inventory around it. The DTO tests at the end cover the record's JSON form alone and
 * need no device.
 */
#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include "InventoryTestSupport.hpp"

namespace orv::inventory_test {
namespace {

using inventory::ControllerHealthService;
using inventory::HealthResponseDTO;
using tools::FakeController;

FakeController::Behaviour jsonBody(std::string body, unsigned status = 200) {
    FakeController::Behaviour b;
    b.status = status;
    b.body = std::move(body);
    b.contentType = "application/json";
    return b;
}

FakeController::Behaviour statusOnly(unsigned status) {
    FakeController::Behaviour b;
    b.status = status;
    b.body = "";
    return b;
}

// Members are built from top to bottom, and each of cfg, path and health feeds the next one, so
// their order must stay. Destruction runs backwards: the fakes go first and the log capture last.
struct ProbeFixture : ::testing::Test {
    LogCapture logs;
    TestConfig cfg{{}};
    CommandPath path{cfg.config()};
    ControllerHealthService health{path.provider};
    FakeController fakes;
};

// Empty is a value equal to HealthResponseDTO{}, None is no value at all, and Record has at least
// one member set.
enum class Kind { Record, Empty, None };

// A complete 200 answer gives a value in every row, if need be an empty one; an error status, a
// 204 or a cut-off reply gives none. Blank bodies are silent, while "OK" or null as a body is
// logged as a parse failure.
TEST_F(ProbeFixture, AnswersBecomeRecordsEmptyRecordsOrNothingWithTheirLogLine) {
    struct Case {
        const char* name;
        FakeController::Behaviour behaviour;
        Kind kind;
        std::optional<std::string> fwVersion;
        std::string logLine;  // "%s" stands for the address; empty: no "[health]" line at all
    };
    // The document itself is valid, so the missing result can only come from the reply being cut
    // short; a partly read record must not be returned.
    FakeController::Behaviour truncated = jsonBody(R"({"status":"UP","hostname":"a-long-enough-name"})");
    truncated.action = FakeController::Action::Truncate;
    // Versions are treated in three ways: "2.1" is completed to "2.1.0", "abc" is dropped with a
    // log line while the rest of the record survives, and a version of blanks is kept as it stands
    // without a log line.
    const std::vector<Case> cases = {
        {"two-part version", jsonBody(R"({"fwVersion":"2.1"})"), Kind::Record, "2.1.0",
         "INFO  [orv.inv.ControllerHealthService] (main) [health] Normalized firmware version from %s: 2.1 -> 2.1.0"},
        {"blanks around", jsonBody(R"({"fwVersion":"  2.1.3 "})"), Kind::Record, "2.1.3", ""},
        {"letters", jsonBody(R"({"fwVersion":"abc","status":"UP"})"), Kind::Record, std::nullopt,
         "[health] Ignoring invalid SemVer firmware version from %s: abc"},
        {"blank version", jsonBody(R"({"fwVersion":"   "})"), Kind::Record, "   ", ""},
        {"unknown members", jsonBody(R"({"status":"OK","extra":{"a":1},"more":[1]})"), Kind::Record, std::nullopt, ""},
        {"empty body", jsonBody(""), Kind::Empty, std::nullopt, ""},
        {"blank body", jsonBody(" \r\n "), Kind::Empty, std::nullopt, ""},
        {"not JSON", jsonBody("OK"), Kind::Empty, std::nullopt, "[health] Failed to parse response from %s: "},
        {"JSON null", jsonBody("null"), Kind::Empty, std::nullopt, "[health] Failed to parse response from %s: "},
        {"not an object", jsonBody("[1,2]"), Kind::Empty, std::nullopt, "[health] Failed to parse response from %s: "},
        {"wrong kind", jsonBody(R"({"ethConnected":"yes"})"), Kind::Empty, std::nullopt,
         "[health] Failed to parse response from %s: expected true or false for 'ethConnected'"},
        {"204", statusOnly(204), Kind::None, std::nullopt, "[health] Call failed for %s: "},
        {"404 with JSON", jsonBody(R"({"status":"UP"})", 404), Kind::None, std::nullopt, "[health] %s returned HTTP 404"},
        {"500", statusOnly(500), Kind::None, std::nullopt, "[health] %s returned HTTP 500"},
        {"truncated", truncated, Kind::None, std::nullopt, "[health] Call failed for %s: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& d = fakes.add();
        d.setBehaviour("/health", c.behaviour);
        // The capture spans the whole table, so each row counts from here; before + 1 means that
        // its line was written exactly once.
        const auto before = logs.count("[health]");
        const auto r = health.getHealth(d.address());
        switch (c.kind) {
            case Kind::None:
                EXPECT_FALSE(r);
                break;
            case Kind::Empty:
                ASSERT_TRUE(r);
                EXPECT_EQ(*r, HealthResponseDTO{});
                break;
            case Kind::Record:
                ASSERT_TRUE(r);
                // This is why the row with "abc" also sends a status: once its version is dropped,
                // the record would otherwise equal an empty one.
                EXPECT_NE(*r, HealthResponseDTO{});
                break;
        }
        if (r) {
            EXPECT_EQ(r->fwVersion, c.fwVersion);
        }
        if (c.logLine.empty()) {
            EXPECT_EQ(logs.count("[health]"), before);
        } else {
            std::string line = c.logLine;
            line.replace(line.find("%s"), 2, d.address());
            EXPECT_TRUE(logs.contains(line)) << line << "\n" << logs.text();
            EXPECT_EQ(logs.count("[health]"), before + 1);
        }
    }
}

// Numbers are accepted for text members, so 42 becomes "42" and 1.5 becomes "1.5". A null member
// reads as absent, and the invalid version is dropped without harming its neighbours.
TEST_F(ProbeFixture, MembersKeepTheirValuesAndANumberIsTakenAsText) {
    auto& d = fakes.add();
    d.setBehaviour("/health", jsonBody(R"({"fwVersion":"abc","status":"UP","hostname":42,"ethConnected":true,)"
                                       R"("wifiIp":null,"ttd":1.5})"));
    const auto r = health.getHealth(d.address());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, "UP");
    EXPECT_EQ(r->hostname, "42");
    EXPECT_EQ(r->ttd, "1.5");
    EXPECT_EQ(r->ethConnected, true);
    EXPECT_FALSE(r->wifiIp);
    EXPECT_FALSE(r->fwVersion);
}

TEST_F(ProbeFixture, ADeviceDocumentIsReadWholeWithoutHeadersOfItsOwn) {
    FakeController::Options o;
    o.hostname = "shelf-x";
    o.healthFirmware = "2.4.1";
    auto& d = fakes.add(o);
    const auto r = health.getHealth(d.address());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->hostname, "shelf-x");
    EXPECT_EQ(r->fwVersion, "2.4.1");
    EXPECT_EQ(r->status, "UP");
    EXPECT_EQ(r->ethIsDhcp, false);
    const auto reqs = d.requests();
    // One successful probe is one request; detection and retries do not happen at this level.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, "/health");
    EXPECT_FALSE(reqs[0].header("Connection"));
}

TEST_F(ProbeFixture, NoAnswerGivesNothing) {
    const std::string refused = FakeController::unusedAddress();
    EXPECT_FALSE(health.getHealth(refused));
    EXPECT_TRUE(logs.contains("[health] Call failed for " + refused + ": "));

    auto& silent = fakes.add();
    FakeController::Behaviour b;
    b.action = FakeController::Action::Silent;
    silent.setBehaviour("/health", b);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(health.getHealth(silent.address(), 300));
    // The limit is 300 ms, and 10 ms of slack allow for timer granularity. The bound shows that
    // the call really waited and did not fail at once.
    EXPECT_GE(msBetween(start, std::chrono::steady_clock::now()), 290);
    EXPECT_TRUE(logs.contains("[health] Call failed for " + silent.address() + ": "));
}

TEST_F(ProbeFixture, TheOneArgumentFormWaitsTwoSecondsForASilentController) {
    auto& silent = fakes.add();
    FakeController::Behaviour b;
    b.action = FakeController::Action::Silent;
    silent.setBehaviour("/health", b);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(health.getHealth(silent.address()));
    const auto waited = msBetween(start, std::chrono::steady_clock::now());
    // Two seconds less 10 ms of slack. The upper bound is wide so that a busy machine does not
    // fail the test.
    EXPECT_GE(waited, 1990);
    EXPECT_LT(waited, 10000);
}

TEST_F(ProbeFixture, TheAsynchronousFormHoldsNoThread) {
    auto& d = fakes.add();
    // The device keeps its reply back until release(), so the call is certain to be pending in
    // between.
    d.hold("/health");
    auto pending = health.asyncGetHealth(d.address(), 2000, boost::asio::use_future);
    ASSERT_TRUE(eventually([&] { return d.heldCount("/health") == 1; }));
    // Polls without waiting; timeout means that the operation is still open. The release has to
    // follow within the 2000 ms given to the call, or the result would be empty.
    EXPECT_EQ(pending.wait_for(0ms), std::future_status::timeout);
    d.release("/health");
    const auto r = pending.get();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->hostname, "fake-controller");
}

TEST(HealthResponseDTOTest, AnEmptyRecordWritesAllFourteenMembersAsNullInOrder) {
    EXPECT_EQ(json::serialize(HealthResponseDTO{}.toJson()),
              R"({"status":null,"hwVersion":null,"fwVersion":null,"ttd":null,"ethConnected":null,"ethIp":null,)"
              R"("ethMac":null,"wifiConnected":null,"wifiIp":null,"wifiMac":null,"hostname":null,"alias":null,)"
              R"("ethIsDhcp":null,"wifiIsDhcp":null})");
    HealthResponseDTO d;
    d.status = "UP";
    d.wifiIsDhcp = false;
    // The round trip must bring false back as false and not as absent, and leave the unset members
    // unset.
    const auto back = HealthResponseDTO::fromJson(d.toJson());
    EXPECT_EQ(back, d);
}

// A number would pass for a text member, so the rows use true and {} instead. The text "null" is
// no decode error: parse gives no value for it, which getHealth in turn reports as an empty
// record.
TEST(HealthResponseDTOTest, WrongKindsFailTheDecode) {
    for (const char* text : {R"({"status":true})", R"({"status":{}})", R"({"wifiConnected":1})", R"("text")", "{"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(HealthResponseDTO::parse(text), HealthResponseDTO::DecodeError);
    }
    EXPECT_FALSE(HealthResponseDTO::parse("null"));
}

}  // namespace
}  // namespace orv::inventory_test
