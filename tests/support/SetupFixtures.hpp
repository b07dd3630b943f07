#pragma once
// What the setup and firmware groups share: their tokens, fake controllers by role, answers by
// behaviour, and the calls of a server wired with their routes.
#include <boost/json.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/ControllerFixtures.hpp"
#include "support/LoopbackAddresses.hpp"

namespace orv::test {

using tools::FakeController;

// Tokens of these tests: one role each, and one holding only "management".
inline std::shared_ptr<FakeAuthMechanism> setupTokens() {
    return std::make_shared<FakeAuthMechanism>(std::map<std::string, platform::SecurityIdentity>{
        {"setup", {"installer", {"setup"}}}, {"led", {"led-user", {"ledcontrol"}}}, {"mgmt", {"admin", {"management"}}}});
}

// A fake controller at `preferred`, or at a free address when another process holds it.
inline FakeController::Device& addAt(FakeController& fleet, const std::string& preferred,
                                     FakeController::Options options = {}) {
    if (LoopbackAddresses::isFree(preferred)) {
        try {
            return fleet.add(options, preferred);
        } catch (const std::exception&) {
        }
    }
    return fleet.add(options, LoopbackAddresses::next());
}

inline FakeController::Options modern(const std::string& hostname, const std::string& firmware = "2.1.0") {
    FakeController::Options o;
    o.hostname = hostname;
    o.firmware = firmware;
    return o;
}
inline FakeController::Options legacyFw(const std::string& hostname, const std::string& firmware = "1.9.9") {
    return modern(hostname, firmware);
}

// A server on a free port with the routes of a group; calls below its root path.
struct ApiServer {
    // Opens the server with the routes `wire` registers, behind the test tokens.
    void open(platform::Executors& executors, const std::function<void(platform::HttpServer&)>& wire) {
        platform::HttpServerOptions o;
        o.host = "127.0.0.1";
        o.port = 0;
        server = std::make_unique<platform::HttpServer>(executors, o);
        platform::ConstraintViolationExceptionMapper::install(*server);
        server->setAuthenticationMechanism(setupTokens());
        wire(*server);
        server->start();
    }

    // One POST to a setup operation; a token of "" sends no Authorization header. Nothing when
    // no answer came within the limit.
    std::optional<RawResponse> tryPost(const std::string& op, const std::string& body, const std::string& token = "setup",
                                       std::chrono::milliseconds limit = 30s) {
        std::map<std::string, std::string> headers;
        if (!token.empty()) headers["Authorization"] = "Bearer " + token;
        headers["Content-Type"] = "application/json";
        RawHttpClient client(server->port());
        return client.roundTrip(RawHttpClient::request("POST", "/Orventis-Bridge/api/v2/setup/" + op, body, headers), limit);
    }
    // Any request below the root path ("api/v2/..."); nothing when no answer came within the limit.
    std::optional<RawResponse> tryCall(const std::string& method, const std::string& target, const std::string& body,
                                       const std::string& token, std::chrono::milliseconds limit = 90s) {
        std::map<std::string, std::string> headers;
        if (!token.empty()) headers["Authorization"] = "Bearer " + token;
        if (!body.empty()) headers["Content-Type"] = "application/json";
        RawHttpClient client(server->port());
        return client.roundTrip(RawHttpClient::request(method, "/Orventis-Bridge/" + target, body, headers), limit);
    }
    RawResponse call(const std::string& method, const std::string& target, const std::string& body = "",
                     const std::string& token = "mgmt") {
        auto r = tryCall(method, target, body, token);
        EXPECT_TRUE(r.has_value()) << method << " " << target;
        return r.value_or(RawResponse{});
    }

    RawResponse post(const std::string& op, const std::string& body, const std::string& token = "setup",
                     std::chrono::milliseconds limit = 30s) {
        auto r = tryPost(op, body, token, limit);
        EXPECT_TRUE(r.has_value()) << op;
        return r.value_or(RawResponse{});
    }

    std::unique_ptr<platform::HttpServer> server;
};

inline FakeController::Behaviour answering(unsigned status, std::string body) {
    FakeController::Behaviour b;
    b.status = status;
    b.body = std::move(body);
    return b;
}
inline FakeController::Behaviour acting(FakeController::Action action) {
    FakeController::Behaviour b;
    b.action = action;
    return b;
}
inline FakeController::Behaviour fromRequest(unsigned status, std::function<std::string(const FakeController::Request&)> f) {
    FakeController::Behaviour b;
    b.status = status;
    b.bodyFromRequest = std::move(f);
    return b;
}

// {"controllers":[{"hostname":a},{"hostname":b},...]}
inline std::string listBody(const std::vector<std::string>& hostnames) {
    json::array a;
    for (const auto& h : hostnames) a.push_back(json::object{{"hostname", h}});
    return json::serialize(json::object{{"controllers", a}});
}

inline std::string errorOf(const RawResponse& a) {
    try {
        return std::string(a.json().at("error").as_string());
    } catch (...) {
        return "<no error body: " + a.body + ">";
    }
}

// The requests of a device for one path.
inline std::vector<FakeController::Request> requestsFor(const FakeController::Device& d, const std::string& path) {
    std::vector<FakeController::Request> out;
    for (auto& r : d.requests())
        if (r.path() == path) out.push_back(r);
    return out;
}

}  // namespace orv::test
