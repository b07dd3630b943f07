/*
 * Gives the security tests a complete set of access-control components on a temporary
 * configuration file, with captured logs and an optional real HTTP server. A test calls start with
 * the file text, which builds the store and then the components that share it, and calls
 * startServer afterwards if it needs requests over the network. Configuration edits by the
 * components pass through one writer, where failSaves_ can turn a valid edit into a failed save.
 * The free functions above the fixture assemble the JSON for such a file.
 */
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/AppConfig.hpp"
#include "core/ConfigExceptionMapper.hpp"
#include "core/PasswordUtils.hpp"
#include "platform/http/HttpServer.hpp"
#include "security/AuthResource.hpp"
#include "security/AuthService.hpp"
#include "security/AuthenticationProvider.hpp"
#include "security/BearerTokenAuthMechanism.hpp"
#include "security/ConfigWriter.hpp"
#include "security/LoginRateLimitService.hpp"
#include "security/UserManagementResource.hpp"
#include "support/Base64.hpp"
#include "support/Files.hpp"
#include "support/LogCapture.hpp"
#include "support/ManualClock.hpp"
#include "support/RawHttpClient.hpp"
#include "support/SmallExecutors.hpp"
#include "support/TempDir.hpp"

namespace orv::security_test {

using namespace orv::security;

// A password that meets the policy.
inline const std::string kPassword = "Correct-Horse-9";
inline const std::string kOtherPassword = "Other-Battery-7";

using test::base64;
using test::basicAuth;
using test::countOf;
using test::readFile;
using test::writeFile;

// One configured user as file JSON, with a real Argon2id hash of `password`.
inline std::string userJson(const std::string& name, const std::string& password, const std::string& rolesJson) {
    // The name is inserted without escaping and rolesJson as raw JSON, so the caller passes a
    // plain name and a complete array such as ["setup"].
    return R"({"username":")" + name + R"(","passwordHash":")" + core::PasswordUtils::hashPassword(password) +
           R"(","roles":)" + rolesJson + "}";
}

inline std::string configWith(const std::string& authJson) {
    return R"({"controllers":[],"appLogLevel":"DEBUG","globalLogLevel":"INFO","autoReloadConfigFile":false,)"
           R"("enableApiV1":true,"auth":)" +
           authJson + "}";
}

// moreAuth is appended right after the users array, so when it is not empty it must begin with a
// comma, as in ,"allowRememberMe":false.
inline std::string configWithUsers(const std::vector<std::string>& users, const std::string& moreAuth = "") {
    std::string list;
    for (const auto& u : users) list += (list.empty() ? "" : ",") + u;
    return configWith(R"({"users":[)" + list + "]" + moreAuth + "}");
}

// Temporary configuration file, console log captured in a file, the access-control components,
// and (on demand) an HTTP server on a loopback port.
class SecurityFixture : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = dir_ / "conf" / "config.json";
        std::filesystem::create_directories(path_.parent_path());
    }

    // Requests are stopped before the store they use. The server was built on the executors, so it
    // is destroyed here while they still exist. The null checks cover tests that never called
    // start or startServer.
    void TearDown() override {
        if (server_) server_->stop();
        if (executors_) executors_->stop();
        server_.reset();
        if (store_) store_->stop();
    }

    // Writes the file (unless empty), starts the store and builds the components on it.
    void start(const std::string& fileText, bool manualClock = false) {
        // Empty text writes no file, so the store starts on whatever is at path_, which in a new
        // fixture is nothing.
        if (!fileText.empty()) writeFile(path_, fileText);
        store_ = std::make_unique<core::AppConfig>(path_);
        store_->start();
        ConfigWriter writer(*store_, [this](const ConfigWriter::Edit& edit) {
            // The flag is read on each edit, so a test can switch failures on and off after the
            // components are built.
            if (!failSaves_) return store_->update(edit);
            // Runs the edit like a real change, then fails where the save would: nothing is kept.
            return store_->update([&](core::ConfigDTO& c) {
                // The edit runs first so that its own refusals, such as an unknown user, still win
                // over the simulated failure.
                edit(c);
                throw core::ConfigSaveException("simulated save failure");
            });
        });
        provider_ = std::make_unique<AuthenticationProvider>(writer);
        // AuthService and the limiter get the same clock, so advancing clock_ moves both together.
        // With the system clock, advancing clock_ affects neither.
        const platform::Clock& clock = manualClock ? clock_ : platform::Clock::system();
        auth_ = std::make_unique<AuthService>(*provider_, clock);
        limiter_ = std::make_unique<LoginRateLimitService>(*store_, clock);
        mechanism_ = std::make_shared<BearerTokenAuthMechanism>(*auth_);
        authResource_ = std::make_unique<AuthResource>(writer, *auth_, *provider_, *limiter_);
        users_ = std::make_unique<UserManagementResource>(writer, *auth_);
    }

    // Needs start to have run, because the mechanism and the resources are used here. Everything
    // is registered before the server starts, so no request meets a half-wired router.
    void startServer(const std::function<void(platform::Router&)>& extraRoutes = {}) {
        executors_ = std::make_unique<platform::Executors>(test::smallExecutors(2, 12));
        platform::HttpServerOptions o;
        o.host = "127.0.0.1";
        // Port 0 lets the operating system pick a free port; the real number is known only after
        // the server has started.
        o.port = 0;
        server_ = std::make_unique<platform::HttpServer>(*executors_, o);
        server_->setAuthenticationMechanism(mechanism_);
        // Wired as the application wires them: the store's refusals mapped once, setup gated.
        core::ConfigExceptionMapper::install(*server_);
        authResource_->registerRoutes(server_->router());
        authResource_->installSetupGate(*server_);
        users_->registerRoutes(server_->router());
        if (extraRoutes) extraRoutes(server_->router());
        server_->start();
        port_ = server_->port();
    }

    // The path is given without a leading slash, since the common prefix ends in one. If the round
    // trip fails, the test is marked as failed and an empty response is returned, so the caller
    // can continue without a missing value.
    test::RawResponse call(const std::string& method, const std::string& path, const std::string& body = "",
                           std::map<std::string, std::string> headers = {}) {
        if (!body.empty() && !headers.count("Content-Type")) headers["Content-Type"] = "application/json";
        test::RawHttpClient client(port_);
        auto r = client.roundTrip(test::RawHttpClient::request(method, "/Orventis-Bridge/" + path, body, headers));
        EXPECT_TRUE(r.has_value()) << method << " " << path;
        return r.value_or(test::RawResponse{});
    }
    test::RawResponse callAs(const std::string& token, const std::string& method, const std::string& path,
                             const std::string& body = "") {
        return call(method, path, body, {{"Authorization", "Bearer " + token}});
    }
    // Logs in over HTTP; the token, or "" when refused.
    std::string loginToken(const std::string& user, const std::string& password) {
        auto r = call("POST", "api/auth/login", "", {{"Authorization", basicAuth(user, password)}});
        if (r.status != 200) return "";
        return std::string(boost::json::parse(r.body).at("token").as_string());
    }

    std::string logText() { return logs_.text(); }

    // Members are destroyed in reverse order: the log capture outlives all the others, and the
    // components go before the store they were built on. dir_ must follow tmp_, from which it is
    // initialised.
    test::LogCapture logs_;
    test::TempDir tmp_{"orv-security"};
    std::filesystem::path dir_ = tmp_.path();
    std::filesystem::path path_;
    test::ManualClock clock_;
    // Atomic because the test thread sets it while server threads read it.
    std::atomic<bool> failSaves_{false};

    std::unique_ptr<core::AppConfig> store_;
    std::unique_ptr<AuthenticationProvider> provider_;
    std::unique_ptr<AuthService> auth_;
    std::unique_ptr<LoginRateLimitService> limiter_;
    std::shared_ptr<BearerTokenAuthMechanism> mechanism_;
    std::unique_ptr<AuthResource> authResource_;
    std::unique_ptr<UserManagementResource> users_;
    std::unique_ptr<platform::Executors> executors_;
    std::unique_ptr<platform::HttpServer> server_;
    unsigned short port_ = 0;
};

}  // namespace orv::security_test
