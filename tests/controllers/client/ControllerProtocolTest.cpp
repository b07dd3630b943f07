/*
 * Checks how a firmware version selects the command generation and what the two probes put on the
 * wire. The second test sends them through the provider's HTTP client to two fakes, one modern and
 * one with firmware 1.5, then reads both the answers and the requests the fakes recorded.
 */
#include <gtest/gtest.h>

#include "controllers/client/ControllerProtocol.hpp"
#include "support/ControllerFixtures.hpp"

namespace orv::test {
namespace {

using controllers::ControllerProtocol;
using tools::FakeController;
using Headers = std::vector<std::pair<std::string, std::string>>;

TEST(ControllerProtocolTest, FirmwareGenerations) {
    EXPECT_FALSE(ControllerProtocol::speaksModernCommands(std::nullopt));
    EXPECT_FALSE(ControllerProtocol::speaksModernCommands("1.9.9"));
    EXPECT_TRUE(ControllerProtocol::speaksModernCommands("2.0.0"));
    EXPECT_TRUE(ControllerProtocol::speaksModernCommands("2.1.0"));
    // A pre-release ranks below its release, so 2.0.0-beta.1 still counts as older than 2.0.0.
    EXPECT_FALSE(ControllerProtocol::speaksModernCommands("2.0.0-beta.1"));
    EXPECT_EQ(ControllerProtocol::url("10.0.0.1", "/leds"), "http://10.0.0.1/leds");
}

// Both probes against a modern and a legacy fake: no "Connection: close", the protocol's answers.
TEST(ControllerProtocolTest, ProbesOnTheWire) {
    FakeController fakes;
    FakeController::Options legacy;
    legacy.firmware = "1.5";
    auto& modern = fakes.add();
    auto& old = fakes.add(legacy);
    TestConfig cfg({{"m", modern.address()}, {"o", old.address()}});
    CommandPath path(cfg.config());
    auto& client = path.provider.getHttpClient();
    auto health = client.executeBlocking(ControllerProtocol::healthProbe(modern.address()));
    ASSERT_TRUE(health.ok()) << health.message;
    EXPECT_EQ(health.answer.status, 200u);
    EXPECT_EQ(json::parse(health.answer.bodyText()).at("fwVersion"), "2.1.0");
    // Compares the whole header list, so one extra header of any name fails the test.
    EXPECT_EQ(modern.requests().at(0).headers, (Headers{{"Host", modern.address()}}));
    auto oldHealth = client.executeBlocking(ControllerProtocol::healthProbe(old.address()));
    EXPECT_EQ(oldHealth.answer.status, 404u);
    // The legacy fake answers the health probe with 404, so its version has to come from a header
    // of the root page.
    auto root = client.executeBlocking(ControllerProtocol::rootProbe(old.address()));
    ASSERT_TRUE(root.ok());
    EXPECT_EQ(root.answer.header("X-FWVersion"), "1.5");
    EXPECT_EQ(old.requests().back().target, "/");
    EXPECT_FALSE(old.requests().back().header("Connection"));
}

}  // namespace
}  // namespace orv::test
