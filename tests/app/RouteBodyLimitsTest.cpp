// Every route of the shipped executable takes bodies up to its own bound: 64 KiB for the auth
// and user routes, 1 MiB for the relay, 16 MiB for the LED routes. A larger body is refused
// with 413 on its head alone (the client sends none of it) or, chunked, on the chunk header
// that passes the bound.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "BridgeProcess.hpp"
#include "support/Base64.hpp"

namespace {

using namespace orv::test;

constexpr std::uint64_t KiB = 1024, MiB = 1024 * KiB;

struct Route {
    std::string method, path;
    std::uint64_t bound;
    bool withToken;
};

const Route kRoutes[] = {
    {"POST", "api/auth/login", 64 * KiB, false},
    {"GET", "api/auth/info", 64 * KiB, false},
    {"POST", "api/auth/change-password", 64 * KiB, true},
    {"GET", "api/v2/management/users", 64 * KiB, true},
    {"POST", "api/v2/management/users", 64 * KiB, true},
    {"PATCH", "api/v2/management/users/nobody", 64 * KiB, true},
    {"PUT", "api/v2/management/users/nobody/password", 64 * KiB, true},
    {"DELETE", "api/v2/management/users/nobody", 64 * KiB, true},
    {"POST", "api/v1/leds?hostname=nowhere", MiB, false},
    {"GET", "api/v1/check?hostname=nowhere", MiB, false},
    {"POST", "api/v2/ledcontrol/leds", 16 * MiB, true},
    {"POST", "api/v2/ledcontrol/clear", 16 * MiB, true},
    {"POST", "api/auth/logout", 64 * KiB, true},  // last: it ends the session
};

std::string head(const Route& r, const std::string& token, const std::string& framing) {
    std::string s = r.method + " /Orventis-Bridge/" + r.path + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n";
    if (r.withToken) s += "Authorization: Bearer " + token + "\r\n";
    return s + framing + "\r\n";
}

// Over the bound: 413 and close, with no byte of the body sent. At the bound: read and
// answered by the route, whatever it makes of the bytes.
void checkRoute(unsigned short port, const Route& r, const std::string& token) {
    SCOPED_TRACE(r.method + " " + r.path);
    {
        RawHttpClient c(port);
        c.send(head(r, token, fmt::format("Content-Length: {}\r\n", r.bound + 1)));
        auto res = c.read();
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 413u);
        EXPECT_TRUE(c.closedByPeer());
    }
    {
        RawHttpClient c(port);
        c.send(head(r, token, "Transfer-Encoding: chunked\r\n") + fmt::format("{:x}\r\n", r.bound + 1));
        auto res = c.read();
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 413u);
    }
    {
        RawHttpClient c(port);
        c.send(head(r, token, fmt::format("Content-Length: {}\r\n", r.bound)) + std::string(r.bound, ' '));
        auto res = c.read(std::chrono::seconds(30));
        ASSERT_TRUE(res);
        EXPECT_NE(res->status, 413u);
        EXPECT_LT(res->status, 500u);
    }
}

TEST(RouteBodyLimitsTest, EachRouteRefusesWhatPassesItsOwnBound) {
    const std::string config = R"({
  "controllers" : [ ],
  "auth" : { "users" : [ { "username" : "admin", "password" : "B0dy-Limit-Pass!",
                           "roles" : [ "setup", "management", "ledcontrol" ] } ] }
})";
    BridgeProcess bridge({}, config);
    ASSERT_TRUE(bridge.waitUntilListening()) << readFile(bridge.dir / "stdout.txt");
    RawHttpClient client(bridge.port);
    auto login =
        client.roundTrip(RawHttpClient::request("POST", "/Orventis-Bridge/api/auth/login", "",
                                                {{"Authorization", orv::test::basicAuth("admin", "B0dy-Limit-Pass!")}}));
    ASSERT_TRUE(login);
    ASSERT_EQ(login->status, 200u) << login->body;
    const std::string token(boost::json::parse(login->body).at("token").as_string());
    for (const auto& r : kRoutes) checkRoute(bridge.port, r, token);
}

// Before the first user exists: setup takes up to 64 KiB like the other auth routes.
TEST(RouteBodyLimitsTest, SetupOnAFreshBridge) {
    BridgeProcess bridge;
    ASSERT_TRUE(bridge.waitUntilListening()) << readFile(bridge.dir / "stdout.txt");
    checkRoute(bridge.port, {"POST", "api/auth/setup", 64 * KiB, false}, "");
}

}  // namespace
