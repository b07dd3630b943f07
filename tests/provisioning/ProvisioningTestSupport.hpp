#pragma once
// The setup endpoints wired as the application wires them, on a server of their own, with a
// fleet of fake controllers on 127.0.110.x - 127.0.119.x.
#include <boost/json.hpp>

#include "controllers/client/OtaUpload.hpp"
#include "inventory/ControllerHealthService.hpp"
#include "inventory/FirmwareDetectionService.hpp"
#include "platform/net/WebClientProvider.hpp"
#include "provisioning/FirmwareBundleService.hpp"
#include "provisioning/FirmwareManagementResource.hpp"
#include "provisioning/SetupResource.hpp"
#include "support/ControllerFixtures.hpp"
#include "support/LoopbackAddresses.hpp"

namespace orv::provisioning_test {

using namespace orv::test;
using tools::FakeController;
using namespace std::chrono_literals;
namespace json = boost::json;
using provisioning::SetConfigsControllerResult;
using provisioning::SetupResource;
using provisioning::WifiScanExecutorService;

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

// The firmware side of the setup group: the CA its downloads trust, its staging directory and
// key (default: a temporary directory, the embedded key), the upload's limits and password.
struct FirmwareSide {
    std::string caFile;
    provisioning::FirmwareBundleService::Options firmware;
    controllers::OtaUpload::Settings ota;
};

struct SetupServer {
    explicit SetupServer(core::AppConfig& config, SetupResource::Options options = {}, FirmwareSide side = {})
        : config(config),
          path(config),
          health(path.provider),
          detection(health, path.provider, config),
          ota(path.provider, path.executors, side.ota),
          web(path.executors, side.caFile),
          firmwareBundles(config, web, withWorkDir(std::move(side.firmware))),
          resource(config, path.service, path.resolver, detection, firmwareBundles, ota, path.helper,
                   path.executors.blocking().get_executor(), options) {
        platform::HttpServerOptions o;
        o.host = "127.0.0.1";
        o.port = 0;
        server = std::make_unique<platform::HttpServer>(path.executors, o);
        platform::ConstraintViolationExceptionMapper::install(*server);
        server->setAuthenticationMechanism(setupTokens());
        resource.registerRoutes(server->router());
        management.registerRoutes(server->router());
        server->start();
    }
    ~SetupServer() {
        server->stop();
        resource.shutdownWifiScanExecutor();
        web.cleanup();
    }

    provisioning::FirmwareBundleService::Options withWorkDir(provisioning::FirmwareBundleService::Options o) {
        if (o.workDir.empty()) o.workDir = work.path();
        return o;
    }

    // One POST to a setup operation; a token of "" sends no Authorization header. Nothing when
    // no answer came within the limit.
    std::optional<RawResponse> tryPost(const std::string& op, const std::string& body,
                                       const std::string& token = "setup", std::chrono::milliseconds limit = 30s) {
        std::map<std::string, std::string> headers;
        if (!token.empty()) headers["Authorization"] = "Bearer " + token;
        headers["Content-Type"] = "application/json";
        RawHttpClient client(server->port());
        return client.roundTrip(RawHttpClient::request("POST", "/Orventis-Bridge/api/v2/setup/" + op, body, headers),
                                limit);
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

    core::AppConfig& config;
    TempDir work{"orv-fw-work"};
    CommandPath path;
    inventory::ControllerHealthService health;
    inventory::FirmwareDetectionService detection;
    controllers::OtaUpload ota;
    platform::WebClientProvider web;
    provisioning::FirmwareBundleService firmwareBundles;
    SetupResource resource;
    provisioning::FirmwareManagementResource management{firmwareBundles};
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

}  // namespace orv::provisioning_test
