// Which executable trusts the test CA and the test firmware key: the test-hooks bridge lists
// and stages from the loopback update server; the shipped bridge, with the same variables set,
// refuses the server's certificate and sends it no request.
#include <gtest/gtest.h>

#include "FirmwareTestSupport.hpp"
#include "app/BridgeProcess.hpp"
#include "support/Base64.hpp"

namespace orv::firmware_test {
namespace {

// Runs real bridge processes against the fixture's fake update server. The configuration and the
// environment variables are built once here and given to both executables, so a difference in the
// outcome comes from the executable alone.
class FirmwareTrustTest : public FirmwareFixture {
protected:
    // Points the bridge at the fixture's manifest address. The one user and its management role
    // are what login() signs in with, so name and password must stay equal in both places.
    std::string configText() const {
        return json::serialize(json::object{{"autoReloadConfigFile", false},
                                            {"firmwareUpdate", {{"manifestUrl", manifestUrl()}}},
                                            {"auth",
                                             {{"users", json::array{json::object{{"username", "admin"},
                                                                                 {"password", "Fw-Trust-Adm1n!"},
                                                                                 {"roles", json::array{"management"}}}}}}}});
    }
    std::vector<std::pair<std::string, std::string>> testVariables() const {
        return {{"ORVBRIDGE_TEST_CA_FILE", ca_->caFile}, {"ORVBRIDGE_TEST_CONTROLLER_FW_KEY", key.publicHex()}};
    }
    // Opens a new connection for each call. With no answer within 60 s the result is a default
    // RawResponse, so the caller's status check reports the failure.
    static RawResponse call(test::BridgeProcess& bridge, const std::string& method, const std::string& target,
                            const std::string& body, const std::string& authorization) {
        RawHttpClient c(bridge.port);
        return c
            .roundTrip(RawHttpClient::request(method, "/Orventis-Bridge/" + target, body,
                                              {{"Authorization", authorization}, {"Content-Type", "application/json"}}),
                       60s)
            .value_or(RawResponse{});
    }
    // Trades Basic credentials for a token and returns the complete Authorization value that
    // call() expects.
    static std::string login(test::BridgeProcess& bridge) {
        const auto r = call(bridge, "POST", "api/auth/login", "", test::basicAuth("admin", "Fw-Trust-Adm1n!"));
        EXPECT_EQ(r.status, 200u) << r.body;
        return "Bearer " + std::string(json::parse(r.body).at("token").as_string());
    }
};

TEST_F(FirmwareTrustTest, TheTestHooksBridgeTrustsTheTestCaAndKey) {
    publish({Published{}});
    test::BridgeProcess bridge(testVariables(), configText(), ORV_TESTHOOKS_EXE);
    ASSERT_TRUE(bridge.waitUntilListening()) << readFile(bridge.dir / "stdout.txt");
    const std::string token = login(bridge);
    const auto list = call(bridge, "GET", "api/v2/management/updatefw/firmwares", "", token);
    ASSERT_EQ(list.status, 200u) << list.body;
    EXPECT_EQ(list.json().at("firmwares").as_array().size(), 1u) << list.body;
    const auto staged =
        call(bridge, "POST", "api/v2/management/updatefw/firmwares/stage", R"({"firmware":"fw-2.1.0.bin"})", token);
    EXPECT_EQ(staged.status, 200u) << staged.body;
    // A second default Published holds the same bytes, since image() computes them from size and
    // seed alone.
    EXPECT_EQ(readFile(bridge.dir / "updates" / "firmware" / "fw-2.1.0.bin"), Published{}.bytes);
}

TEST_F(FirmwareTrustTest, TheShippedBridgeRefusesTheTestServerWithTheTestVariablesSet) {
    publish({Published{}});
    test::BridgeProcess bridge(testVariables(), configText(), ORV_BRIDGE_EXE);
    ASSERT_TRUE(bridge.waitUntilListening()) << readFile(bridge.dir / "stdout.txt");
    const std::string token = login(bridge);
    const auto list = call(bridge, "GET", "api/v2/management/updatefw/firmwares", "", token);
    // Login has already worked by now, so the 502 concerns the bridge's own download and not the
    // caller's request.
    EXPECT_EQ(list.status, 502u) << list.body;
    EXPECT_NE(list.body.find("certificate"), std::string::npos) << list.body;
    const auto staged =
        call(bridge, "POST", "api/v2/management/updatefw/firmwares/stage", R"({"firmware":"fw-2.1.0.bin"})", token);
    EXPECT_EQ(staged.status, 502u) << staged.body;
    // The firmware is published here as well, so an empty request list means the TLS handshake
    // ended before HTTP began, not that there was nothing to fetch.
    EXPECT_TRUE(server->requests().empty());
    EXPECT_FALSE(fs::exists(bridge.dir / "updates" / "firmware" / "fw-2.1.0.bin"));
}

}  // namespace
}  // namespace orv::firmware_test
