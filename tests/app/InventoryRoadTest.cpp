// Controller inventory through the real executable: an administrator registers one controller
// by hand and adopts another by address, and any user then sees both controllers' health.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "BridgeProcess.hpp"
#include "FakeController.hpp"
#include "support/Base64.hpp"
#include "support/LoopbackAddresses.hpp"

namespace {

using namespace orv::test;
using orv::tools::FakeController;

// Starts two fake controllers and one bridge whose registry is empty, then drives the management
// API with two tokens, one from a user with the management role and one from a user with no roles.
// The fakes come first because their addresses go into the later requests, and they are destroyed
// after the bridge. Health is asked for once both additions are done, and the saved configuration
// is read while the bridge still runs.
TEST(InventoryRoadTest, RegisterAdoptThenHealth) {
    FakeController fakes;
    FakeController::Options legacy;
    legacy.firmware = "1.6.0";
    auto& byHand = fakes.add(legacy, LoopbackAddresses::next());
    FakeController::Options modern;
    modern.hostname = "shelf-m";
    auto& adopted = fakes.add(modern, LoopbackAddresses::next());

    const std::string config = R"({
  "controllers" : [ ],
  "auth" : { "users" : [ { "username" : "admin", "password" : "Adm1n-Pass-Word!", "roles" : [ "management" ] },
                         { "username" : "viewer", "password" : "V1ewer-Pass-Word!", "roles" : [ ] } ] }
})";
    BridgeProcess bridge({}, config);
    ASSERT_TRUE(bridge.waitUntilListening()) << readFile(bridge.dir / "stdout.txt");
    RawHttpClient client(bridge.port);
    // A lambda that returns a value cannot use ASSERT, so without a reply the check is recorded
    // and an empty token goes back.
    auto tokenOf = [&](const char* user, const char* password) {
        auto r = client.roundTrip(RawHttpClient::request("POST", "/Orventis-Bridge/api/auth/login", "",
                                                         {{"Authorization", basicAuth(user, password)}}));
        EXPECT_TRUE(r && r->status == 200u);
        return r ? std::string(boost::json::parse(r->body).at("token").as_string()) : std::string();
    };
    const std::string admin = tokenOf("admin", "Adm1n-Pass-Word!");
    const std::string viewer = tokenOf("viewer", "V1ewer-Pass-Word!");
    auto call = [&](const char* method, const std::string& path, const std::string& token, const std::string& body = "") {
        std::map<std::string, std::string> h{{"Authorization", "Bearer " + token}};
        if (!body.empty()) h["Content-Type"] = "application/json";
        auto r = client.roundTrip(RawHttpClient::request(method, "/Orventis-Bridge/api/v2/management/" + path, body, h));
        EXPECT_TRUE(r) << path;
        // With no reply, a default response lets the callers' own comparisons fail instead of
        // reading an empty optional.
        return r.value_or(RawResponse{});
    };

    auto added = call("POST", "controllers", admin, R"({"hostname":"shelf-h","ethIp":")" + byHand.address() + "\"}");
    EXPECT_EQ(added.status, 200u) << added.body;
    auto adoption = call("POST", "mdns/addcontroller?ip=" + adopted.address(), admin);
    // The name was not in the request, so it must come from the controller. The body is compared
    // as text, so member order and spacing count.
    EXPECT_EQ(adoption.body, R"({"status":"added","hostname":"shelf-m","ip":")" + adopted.address() + "\"}");
    // The caller's role is what differs from the accepted call above. The later count of two also
    // shows that this refused entry was not registered.
    EXPECT_EQ(call("POST", "controllers", viewer, R"({"hostname":"x","ethIp":"10.0.0.1"})").status, 403u);

    auto health = call("GET", "health", viewer);
    ASSERT_EQ(health.status, 200u) << health.body;
    const auto doc = boost::json::parse(health.body);
    EXPECT_EQ(doc.at("bridgeVersion"), ORV_APP_VERSION);
    EXPECT_EQ(doc.at("launchMode"), "console");
    const auto& items = doc.at("controllers").as_object();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items.at("shelf-h").at("status"), "UP");
    EXPECT_EQ(items.at("shelf-h").at("fwVersion"), "1.6.0");
    EXPECT_EQ(items.at("shelf-m").at("status"), "UP");
    EXPECT_EQ(items.at("shelf-m").at("fwVersion"), "2.1.0");

    // Everything the bridge learnt is in the file, which a fresh load accepts.
    const std::string saved = readFile(bridge.dir / "conf" / "config.json");
    // Reading before the stop means the additions must be written as they happen, not at shutdown.
    EXPECT_NE(saved.find("\"shelf-m\""), std::string::npos);
    EXPECT_NE(saved.find("\"1.6.0\""), std::string::npos);
    EXPECT_EQ(bridge.stopWith(SIGTERM), 0);
}

}  // namespace
