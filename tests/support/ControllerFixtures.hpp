#pragma once
// The command path of the controller groups (client and fan-out), wired as the application
// wires it, on a registry of fake controllers.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FakeController.hpp"
#include "controllers/client/CommandExchange.hpp"
#include "controllers/client/ControllerResolver.hpp"
#include "controllers/client/HttpClientProvider.hpp"
#include "controllers/fanout/ApiV2Service.hpp"
#include "controllers/fanout/ControllerBroadcastHelper.hpp"
#include "controllers/fanout/LedControlResource.hpp"
#include "core/AppConfig.hpp"
#include "platform/http/ConstraintViolationExceptionMapper.hpp"
#include "platform/http/HttpServer.hpp"
#include "platform/runtime/Executors.hpp"
#include "support/Eventually.hpp"
#include "support/FakeAuthMechanism.hpp"
#include "support/Files.hpp"
#include "support/LogCapture.hpp"
#include "support/RawHttpClient.hpp"
#include "support/SmallExecutors.hpp"
#include "support/TempDir.hpp"

namespace orv::test {

using namespace std::chrono_literals;
namespace json = boost::json;

// Members left out of a braced list are absent, as they may be in the file.
struct ControllerEntry {
    std::string hostname;
    std::optional<std::string> ethIp = std::nullopt;
    std::optional<std::string> wifiIp = std::nullopt;
    std::optional<std::string> connectivity = std::nullopt;
    std::optional<std::string> lastFirmwareVersion = std::nullopt;
};

// A configuration file with the given registry, loaded by a store of its own; no watcher.
class TestConfig {
public:
    explicit TestConfig(const std::vector<ControllerEntry>& controllers, json::object extra = {}) {
        json::array list;
        for (const auto& c : controllers) {
            json::object o;
            o["hostname"] = c.hostname;
            if (c.ethIp) o["ethIp"] = *c.ethIp;
            if (c.wifiIp) o["wifiIp"] = *c.wifiIp;
            if (c.lastFirmwareVersion) o["lastFirmwareVersion"] = *c.lastFirmwareVersion;
            if (c.connectivity) o["connectivity"] = *c.connectivity;
            list.push_back(std::move(o));
        }
        json::object root = std::move(extra);
        root["controllers"] = std::move(list);
        root["autoReloadConfigFile"] = false;
        if (!root.contains("appLogLevel")) root["appLogLevel"] = "DEBUG";
        const auto file = dir_.path() / "conf" / "config.json";
        std::filesystem::create_directories(file.parent_path());
        writeFile(file, json::serialize(root));
        config_ = std::make_unique<core::AppConfig>(file);
        config_->start();
    }
    ~TestConfig() { config_->stop(); }
    core::AppConfig& config() { return *config_; }

private:
    TempDir dir_{"orv-ctl"};
    std::unique_ptr<core::AppConfig> config_;
};

// The command path wired as the application wires it.
struct CommandPath {
    explicit CommandPath(core::AppConfig& config)
        : config(config),
          executors(smallExecutors(3)),
          provider(config, executors),
          commands(provider, executors),
          service(commands),
          resolver(config),
          helper(config, resolver, service) {}
    ~CommandPath() {
        provider.cleanup();
        executors.stop();
    }
    core::AppConfig& config;
    platform::Executors executors;
    controllers::HttpClientProvider provider;
    controllers::CommandExchange commands;
    controllers::ApiV2Service service;
    controllers::ControllerResolver resolver;
    controllers::ControllerBroadcastHelper helper;

    // The store's current snapshot, as a request routed now would carry it.
    std::shared_ptr<const core::ConfigSnapshot> snapshot() const { return config.getSnapshot(); }
    // Targets at addresses as callers name them, resolved in the current snapshot.
    controllers::ApiV2Service::Targets targetsAt(const std::vector<std::string>& addresses) const {
        controllers::ApiV2Service::Targets out;
        for (const auto& a : addresses) out.push_back(controllers::ControllerResolver::resolveAddress(snapshot(), a));
        return out;
    }
    controllers::ControllerFilterResult resolve(const std::vector<std::optional<std::string>>& hostnames) {
        return helper.resolveAndFilterByHostnames(snapshot(), hostnames);
    }

    // Blocking collection for tests (the test thread is no event loop).
    controllers::ApiV2Service::Responses collect(const controllers::ApiV2Service::Targets& targets,
                                                 const std::string& command, bool useGet, std::int64_t timeoutMs = -1) {
        auto p = std::make_shared<std::promise<controllers::ApiV2Service::Responses>>();
        auto f = p->get_future();
        service.sendToControllersAndCollectResponses(
            targets, command, useGet, timeoutMs,
            [p](controllers::ApiV2Service::Responses r) { p->set_value(std::move(r)); });
        return f.get();
    }
    controllers::ControllerBroadcastHelper::Reply broadcast(controllers::ControllerFilterResult filter,
                                                            const std::string& command, bool useGet) {
        auto p = std::make_shared<std::promise<controllers::ControllerBroadcastHelper::Reply>>();
        auto f = p->get_future();
        helper.broadcastCommon(std::move(filter), command, useGet,
                               [p](controllers::ControllerBroadcastHelper::Reply r) { p->set_value(std::move(r)); });
        return f.get();
    }
};

// Bearer tokens of the tests: "led" has the role ledcontrol, "mgmt" management and setup, "setup"
// only setup, "none" no role at all.
inline std::shared_ptr<FakeAuthMechanism> testTokens() {
    return std::make_shared<FakeAuthMechanism>(
        std::map<std::string, platform::SecurityIdentity>{{"led", {"led-user", {"ledcontrol"}}},
                                                          {"mgmt", {"admin", {"management", "setup"}}},
                                                          {"setup", {"installer", {"setup"}}},
                                                          {"none", {"guest", {}}}});
}

// The LED routes on a server of their own, on a free port.
struct LedServer {
    explicit LedServer(CommandPath& path) : resource(path.helper) {
        platform::HttpServerOptions o;
        o.host = "127.0.0.1";
        o.port = 0;
        server = std::make_unique<platform::HttpServer>(path.executors, o);
        platform::ConstraintViolationExceptionMapper::install(*server);
        server->setAuthenticationMechanism(testTokens());
        resource.registerRoutes(server->router());
        server->start();
    }
    ~LedServer() { server->stop(); }
    // One POST to an LED route; no token, no Authorization header; no type, no Content-Type.
    RawResponse post(const std::string& op, const std::string& body, const std::string& token = "led",
                     const std::string& contentType = "application/json") {
        std::map<std::string, std::string> headers;
        if (!token.empty()) headers["Authorization"] = "Bearer " + token;
        if (!contentType.empty()) headers["Content-Type"] = contentType;
        RawHttpClient client(server->port());
        auto r =
            client.roundTrip(RawHttpClient::request("POST", "/Orventis-Bridge/api/v2/ledcontrol/" + op, body, headers), 20s);
        EXPECT_TRUE(r.has_value()) << op;
        return r.value_or(RawResponse{});
    }
    controllers::LedControlResource resource;
    std::unique_ptr<platform::HttpServer> server;
};

}  // namespace orv::test
