// The product's main road through the real executable: a configured registry, a user whose
// hand-written password is hashed at load, login, one LED command fanned out to fake
// controllers over TCP, and the legacy relay.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "BridgeProcess.hpp"
#include "FakeController.hpp"
#include "support/Base64.hpp"
#include "support/LoopbackAddresses.hpp"

namespace {

using namespace orv::test;
using orv::tools::FakeController;

// Writes three fake controllers into the configuration, starts the bridge on it and follows one
// user from login to an LED command. The fakes count what they receive, and those counts run
// through the whole test: one each after the command, still one on the first after a refused
// command, two on the second after the relay call. The steps therefore cannot be reordered without
// changing the expected numbers. The token from the login serves the command and is searched for
// in the log at the end.
TEST(MainRoadTest, LoginThenOneLedCommandReachesEveryRegisteredController) {
    FakeController fakes;
    FakeController::Options modern;
    modern.firmware = "2.1.0";
    auto& a = fakes.add(modern, LoopbackAddresses::next());
    auto& b = fakes.add(modern, LoopbackAddresses::next());
    FakeController::Options legacy;
    legacy.firmware = "1.6.0";
    auto& c = fakes.add(legacy, LoopbackAddresses::next());

    // The raw string is broken off at each address, just after the opening quote of its value, and
    // the next piece starts with the closing quote.
    const std::string config = R"({
  "controllers" : [
    { "hostname" : "shelf-a", "ethIp" : ")" +
                               a.address() + R"(", "lastFirmwareVersion" : "2.1.0" },
    { "hostname" : "shelf-b", "ethIp" : ")" +
                               b.address() + R"(", "lastFirmwareVersion" : "2.1.0" },
    { "hostname" : "shelf-c", "ethIp" : ")" +
                               c.address() + R"(", "lastFirmwareVersion" : "1.6.0" }
  ],
  "auth" : { "users" : [ { "username" : "operator", "password" : "Pl41n-Text-Pass!", "roles" : [ "ledcontrol" ] } ] }
})";
    BridgeProcess bridge({}, config);
    ASSERT_TRUE(bridge.waitUntilListening()) << readFile(bridge.dir / "stdout.txt");

    // The plain-text password is gone from the file, replaced by a hash.
    const std::string saved = readFile(bridge.dir / "conf" / "config.json");
    EXPECT_EQ(saved.find("Pl41n-Text-Pass!"), std::string::npos);
    // Only the algorithm and its cost settings are matched, 19456 KiB of memory, two passes and
    // one lane, because the salt and hash that follow differ from run to run.
    EXPECT_NE(saved.find("$argon2id$v=19$m=19456,t=2,p=1$"), std::string::npos);

    RawHttpClient client(bridge.port);
    // The login uses the original password, which shows that the stored hash still verifies it.
    auto login = client.roundTrip(RawHttpClient::request("POST", "/Orventis-Bridge/api/auth/login", "",
                                                         {{"Authorization", basicAuth("operator", "Pl41n-Text-Pass!")}}));
    ASSERT_TRUE(login);
    ASSERT_EQ(login->status, 200u) << login->body;
    const std::string token(boost::json::parse(login->body).at("token").as_string());

    // Only the first entry carries LED data; the other two name a controller and nothing else, yet
    // they are expected to count as successes too.
    auto leds = client.roundTrip(RawHttpClient::request(
        "POST", "/Orventis-Bridge/api/v2/ledcontrol/leds",
        R"({"controllers":[{"hostname":"shelf-a","data":[{"i":1,"c":"FF0000"}]},{"hostname":"shelf-b"},{"hostname":"shelf-c"}]})",
        {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}}));
    ASSERT_TRUE(leds);
    ASSERT_EQ(leds->status, 200u) << leds->body;
    auto result = boost::json::parse(leds->body).as_object();
    EXPECT_EQ(result["summary"].at("total").as_int64(), 3);
    EXPECT_EQ(result["summary"].at("success").as_int64(), 3);
    auto& list = result["controllers"].as_array();
    // The size must hold before the elements at 0 and 2 are read below.
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].at("hostname").as_string(), "shelf-a");
    EXPECT_EQ(list[2].at("status").as_string(), "SUCCESS");
    // Exactly one request each, so a repeated send fails here as surely as a missing one.
    for (auto* dev : {&a, &b, &c}) EXPECT_EQ(dev->requestCount(), 1u) << dev->address();
    EXPECT_EQ(a.requests()[0].method, "POST");
    // The controller gets the bare data array, without the hostname wrapper. Both sides are parsed
    // so that spacing and member order do not matter.
    EXPECT_EQ(boost::json::parse(a.requests()[0].body), boost::json::parse(R"([{"i":1,"c":"FF0000"}])"));

    // Without a token the same command is refused before anything is sent.
    auto anonymous = client.roundTrip(RawHttpClient::request("POST", "/Orventis-Bridge/api/v2/ledcontrol/leds",
                                                             R"({"controllers":[{"hostname":"shelf-a"}]})"));
    ASSERT_TRUE(anonymous);
    EXPECT_EQ(anonymous->status, 401u);
    EXPECT_EQ(a.requestCount(), 1u);

    // The legacy relay reaches one controller by name.
    auto v1 = client.roundTrip(RawHttpClient::request("GET", "/Orventis-Bridge/api/v1/check?hostname=shelf-b"));
    ASSERT_TRUE(v1);
    EXPECT_EQ(v1->status, 200u) << v1->body;
    // One request from the LED command plus this one makes two.
    EXPECT_EQ(b.requestCount(), 2u);

    // The stop comes before the log is read, so that lines written during shutdown are searched as
    // well.
    EXPECT_EQ(bridge.stopWith(SIGTERM), 0);
    // No whole token reaches the log.
    EXPECT_EQ(readFile(bridge.dir / "log" / "orventis-bridge.log").find(token), std::string::npos);
}

}  // namespace
