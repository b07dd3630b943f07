/*
 * Gives settings tests a bridge in miniature that they reach over real HTTP. SetUp only prepares
 * the directory; a test calls start() with the configuration text it needs, which builds the
 * store, then the services that refer to it, then the server and its routes. After that, call()
 * and patch() send requests with the tokens created there, while fileText() and live() show the
 * two results of a change: the file on disk and the configuration held by the store. The services
 * and the server keep working on the same store, so start() must come before any of these helpers
 * except fileText().
 */
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "core/AppConfig.hpp"
#include "core/ConfigExceptionMapper.hpp"
#include "diagnostics/BridgeSettingsResource.hpp"
#include "platform/http/ConstraintViolationExceptionMapper.hpp"
#include "platform/http/HttpServer.hpp"
#include "security/AuthService.hpp"
#include "security/AuthenticationProvider.hpp"
#include "security/BearerTokenAuthMechanism.hpp"
#include "security/LoginRateLimitService.hpp"
#include "support/Files.hpp"
#include "support/LogCapture.hpp"
#include "support/ManualClock.hpp"
#include "support/RawHttpClient.hpp"
#include "support/SmallExecutors.hpp"
#include "support/TempDir.hpp"

namespace orv::diagnostics_test {

inline constexpr const char* kSettings = "api/v2/management/bridge-settings";
inline constexpr const char* kRateLimitLoad = "api/v2/management/bridge-settings/rate-limit-load";

// A configuration file in a temporary directory, the real store, token service and limiter,
// and the settings endpoints behind the real bearer-token check on a loopback port.
// Tokens: "admin" holds "management", "led" only "ledcontrol", "setup" only "setup".
class SettingsFixture : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = tmp_.path() / "conf" / "config.json";
        std::filesystem::create_directories(path_.parent_path());
    }

    // The checks for null let a test finish that did not call start() or failed inside it. The
    // server stops first, so that no request is accepted while the executors wind down, and it is
    // destroyed before the store stops because its routes lead to services built on that store.
    void TearDown() override {
        if (server_) server_->stop();
        if (executors_) executors_->stop();
        server_.reset();
        if (store_) store_->stop();
    }

    // Writes the file, starts the store and serves the endpoints.
    void start(const std::string& fileText) {
        test::writeFile(path_, fileText);
        store_ = std::make_unique<core::AppConfig>(path_);
        store_->start();
        provider_ = std::make_unique<security::AuthenticationProvider>(*store_);
        auth_ = std::make_unique<security::AuthService>(*provider_);
        // The limiter takes the manual clock, so tests move its time windows by hand instead of
        // waiting.
        limiter_ = std::make_unique<security::LoginRateLimitService>(*store_, clock_);
        resource_ = std::make_unique<diagnostics::BridgeSettingsResource>(security::ConfigWriter(*store_), *limiter_);

        executors_ = std::make_unique<platform::Executors>(test::smallExecutors(2, 6));
        platform::HttpServerOptions o;
        o.host = "127.0.0.1";
        // Port 0 lets the system pick a free port, so tests can run side by side; call() asks the
        // server for the real one.
        o.port = 0;
        server_ = std::make_unique<platform::HttpServer>(*executors_, o);
        server_->setAuthenticationMechanism(std::make_shared<security::BearerTokenAuthMechanism>(*auth_));
        // Mapped as the application maps them: decoder refusals 400, store refusals 500.
        platform::ConstraintViolationExceptionMapper::install(*server_);
        core::ConfigExceptionMapper::install(*server_);
        resource_->registerRoutes(server_->router());
        server_->start();
        // These names are the ones call() accepts as `who`. The second argument is the set of
        // roles the token carries.
        tokens_["admin"] = auth_->getOrCreateTokenForUser("admin", {"management"});
        tokens_["led"] = auth_->getOrCreateTokenForUser("led", {"ledcontrol"});
        tokens_["setup"] = auth_->getOrCreateTokenForUser("setup", {"setup"});
    }

    // One request as `who` ("" sends no token); the body goes as JSON when not empty.
    test::RawResponse call(const std::string& method, const std::string& path, const std::string& body = "",
                           const std::string& who = "admin") {
        std::map<std::string, std::string> headers;
        if (!body.empty()) headers["Content-Type"] = "application/json";
        // A name that start() did not register makes at() throw std::out_of_range, so a misspelt
        // name does not pass as a request without a token.
        if (!who.empty()) headers["Authorization"] = "Bearer " + tokens_.at(who);
        test::RawHttpClient client(server_->port());
        // The prefix ends in a slash, so `path` is given without a leading one, as in kSettings.
        auto r = client.roundTrip(test::RawHttpClient::request(method, "/Orventis-Bridge/" + path, body, headers));
        // A failed exchange marks the test as failed but still returns an empty response, so the
        // caller's own checks run on without touching a missing value.
        EXPECT_TRUE(r.has_value()) << method << " " << path;
        return r.value_or(test::RawResponse{});
    }
    test::RawResponse patch(const std::string& body) { return call("PATCH", kSettings, body); }

    std::string fileText() const { return test::readFile(path_); }
    // The returned reference lives as long as snapshot_ holds the configuration. The next call to
    // live() replaces that pointer, so don't keep a reference from before a change in order to
    // compare it with one from after; copy the values instead.
    const core::ConfigDTO& live() { return *(snapshot_ = store_->getConfig()); }

    // Members are destroyed in reverse order. The log capture and the directory therefore outlast
    // the store, and the store and clock outlast the services that refer to them; keep this order
    // when adding a member.
    test::LogCapture logs_;
    test::TempDir tmp_{"orv-settings"};
    std::filesystem::path path_;
    test::ManualClock clock_;
    std::unique_ptr<core::AppConfig> store_;
    std::unique_ptr<security::AuthenticationProvider> provider_;
    std::unique_ptr<security::AuthService> auth_;
    std::unique_ptr<security::LoginRateLimitService> limiter_;
    std::unique_ptr<diagnostics::BridgeSettingsResource> resource_;
    std::unique_ptr<platform::Executors> executors_;
    std::unique_ptr<platform::HttpServer> server_;
    std::map<std::string, std::string> tokens_;
    std::shared_ptr<const core::ConfigDTO> snapshot_;
};

// A loadable file without users: the keys the tests read, watcher off.
inline std::string configWith(const std::string& moreMembers = "") {
    return R"({"controllers":[],"appLogLevel":"DEBUG","globalLogLevel":"INFO","autoReloadConfigFile":false,)"
           R"("enableApiV1":true)" +
           moreMembers + "}";
}

}  // namespace orv::diagnostics_test
