#pragma once
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "FakeController.hpp"
#include "controllers/client/ControllerResolver.hpp"
#include "controllers/client/HttpClientProvider.hpp"
#include "controllers/relay/ApiV1Resource.hpp"
#include "controllers/relay/ApiV1Service.hpp"
#include "controllers/relay/V1AuthFilter.hpp"
#include "core/AppConfig.hpp"
#include "platform/http/HttpServer.hpp"
#include "platform/runtime/Executors.hpp"
#include "support/Eventually.hpp"
#include "support/Files.hpp"
#include "support/LogCapture.hpp"
#include "support/RawHttpClient.hpp"
#include "support/SmallExecutors.hpp"
#include "support/TempDir.hpp"

namespace orv::apiv1_test {

using test::eventually;
using test::LogCapture;
using test::readFile;
using test::TempDir;

// Addresses of the fake controllers (this group's range 127.0.60.x).
inline const std::string kLamp1 = "127.0.60.1";  // lamp1, Ethernet, firmware 1.4.2 recorded
inline const std::string kLamp2Eth = "127.0.60.2";  // lamp2, Ethernet address (not used by its connectivity)
inline const std::string kLamp2Wifi = "127.0.60.3";  // lamp2, Wi-Fi address (its connectivity), no version recorded
inline const std::string kLamp3Eth = "127.0.60.4";  // lamp3: Wi-Fi connectivity without a Wi-Fi address
inline const std::string kMute = "127.0.60.5";  // accepts, may be told to stay silent (Ethernet)
inline const std::string kOffline = "127.0.60.6";  // registered, not listening
inline const std::string kMuteWifi = "127.0.60.7";  // Wi-Fi address of mutewifi (time-out 1000 ms)
inline const std::string kStranger = "127.0.60.9";  // a running controller that is not registered

inline const std::string kConfig = R"({
  "controllers": [
    {"hostname": "lamp1", "ethIp": "127.0.60.1", "lastFirmwareVersion": "1.4.2", "connectivity": "ETH"},
    {"hostname": "lamp2", "ethIp": "127.0.60.2", "wifiIp": "127.0.60.3", "connectivity": "WIFI"},
    {"hostname": "lamp3", "ethIp": "127.0.60.4", "connectivity": "WIFI"},
    {"hostname": "mute", "ethIp": "127.0.60.5"},
    {"hostname": "offline", "ethIp": "127.0.60.6"},
    {"hostname": "mutewifi", "ethIp": "127.0.60.8", "wifiIp": "127.0.60.7", "connectivity": "WIFI"}
  ],
  "autoReloadConfigFile": false,
  "enableApiV1": true,
  "auth": {}
})";

// The relay on a real server on a free loopback port, with fake controllers on 127.0.60.x:80.
class RelayFixture : public ::testing::Test {
protected:
    virtual std::string configText() const { return kConfig; }

    void SetUp() override {
        logs = std::make_unique<LogCapture>();
        const auto file = dir.path() / "config.json";
        test::writeFile(file, configText());
        config = std::make_unique<core::AppConfig>(file);
        config->start();

        fakes = std::make_unique<tools::FakeController>(2);
        for (const auto& a : {kLamp1, kLamp2Eth, kLamp2Wifi, kLamp3Eth, kMute, kOffline, kMuteWifi, kStranger}) {
            tools::FakeController::Options o;
            o.hostname = "fake-" + a;
            fakes->add(o, a);
        }
        fakes->find(kOffline)->setListening(false);

        executors = std::make_unique<platform::Executors>(test::smallExecutors());
        platform::HttpServerOptions so;
        so.host = "127.0.0.1";
        so.port = 0;
        server = std::make_unique<platform::HttpServer>(*executors, so);
        controllers::V1AuthFilter::install(*server, *config);
        resolver = std::make_unique<controllers::ControllerResolver>(*config);
        clients = std::make_unique<controllers::HttpClientProvider>(*config, *executors);
        service = std::make_unique<controllers::ApiV1Service>(*clients);
        resource = std::make_unique<controllers::ApiV1Resource>(*service, *config);
        resource->registerRoutes(server->router());
        // An operation outside the relay, to show the gate leaves it alone.
        server->router().add({boost::beast::http::verb::get, "api/v2/ping", platform::ThreadKind::EventLoop,
                              platform::RoleRequirement::publicAccess(),
                              [](platform::HttpRequest&) -> boost::asio::awaitable<platform::HttpResponse> {
                                  co_return platform::HttpResponse::empty(204);
                              }});
        server->start();
        port = server->port();
    }

    // Stops what SetUp got to start: a fake controller that could not bind its address fails
    // the case, it does not crash the ones after it.
    void TearDown() override {
        if (server) server->stop();
        if (executors) executors->stop();
        if (fakes) fakes->stop();
        if (clients) clients->cleanup();
        if (config) config->stop();
    }

    test::RawResponse send(const std::string& method, const std::string& target, const std::string& body = "",
                           const std::map<std::string, std::string>& headers = {}) {
        test::RawHttpClient c(port);
        auto r = c.roundTrip(test::RawHttpClient::request(method, "/Orventis-Bridge/" + target, body, headers));
        EXPECT_TRUE(r.has_value()) << method << " " << target;
        return r ? *r : test::RawResponse{};
    }
    test::RawResponse get(const std::string& target) { return send("GET", target); }

    tools::FakeController::Device& fake(const std::string& address) { return *fakes->find(address); }

    std::size_t totalRequests() {
        std::size_t n = 0;
        for (auto* d : fakes->devices()) n += d->requestCount();
        return n;
    }
    void clearRequests() {
        for (auto* d : fakes->devices()) d->clearRequests();
    }
    // The one device that got requests, and how many it got; "" when none did.
    std::pair<std::string, std::size_t> receiver() {
        std::pair<std::string, std::size_t> out;
        for (auto* d : fakes->devices())
            if (d->requestCount() > 0) {
                if (!out.first.empty()) return {"<several>", 0};
                out = {d->address(), d->requestCount()};
            }
        return out;
    }

    void setSwitch(std::optional<bool> on) {
        config->update([on](core::ConfigDTO& c) { c.enableApiV1 = on; });
    }

    TempDir dir;
    std::unique_ptr<LogCapture> logs;
    std::unique_ptr<core::AppConfig> config;
    std::unique_ptr<tools::FakeController> fakes;
    std::unique_ptr<platform::Executors> executors;
    std::unique_ptr<platform::HttpServer> server;
    std::unique_ptr<controllers::ControllerResolver> resolver;
    std::unique_ptr<controllers::HttpClientProvider> clients;
    std::unique_ptr<controllers::ApiV1Service> service;
    std::unique_ptr<controllers::ApiV1Resource> resource;
    unsigned short port = 0;
};

inline const std::string kRefusedBody = R"({"error":"Action not allowed on API V1"})";

}  // namespace orv::apiv1_test
