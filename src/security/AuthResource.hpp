#pragma once
#include <optional>
#include <string_view>

#include "core/AppConfig.hpp"
#include "platform/http/HttpRequest.hpp"
#include "platform/http/HttpResponse.hpp"
#include "platform/http/HttpServer.hpp"
#include "platform/http/Router.hpp"
#include "security/AuthService.hpp"
#include "security/AuthenticationProvider.hpp"
#include "security/ConfigWriter.hpp"
#include "security/LoginRateLimitService.hpp"

namespace orv::security {

// "/api/auth": login (Basic credentials in, bearer token out), logout, info, first-user setup
// and the caller's own password change. All run on the worker pool, those that hash or check a
// password on its password-check part.
class AuthResource {
public:
    AuthResource(ConfigWriter writer, AuthService& authService, AuthenticationProvider& authenticationProvider,
                 LoginRateLimitService& loginRateLimitService);

    void registerRoutes(platform::Router& router);
    // Refuses a setup once a user exists (or while nothing is loaded) before its body is read.
    void installSetupGate(platform::HttpServer& server);

    platform::HttpResponse login(const platform::HttpRequest& request);
    platform::HttpResponse logout(const platform::HttpRequest& request);
    platform::HttpResponse getInfo(const platform::HttpRequest& request);
    platform::HttpResponse setup(const platform::HttpRequest& request);
    platform::HttpResponse changePassword(const platform::HttpRequest& request);

    // Development build, direct loopback peer, no forwarding header.
    static bool isAutologinAllowed(const platform::HttpRequest* request);

#ifdef ORV_DEVELOPMENT_AUTOLOGIN
    static constexpr bool kDevelopmentMode = true;
#else
    static constexpr bool kDevelopmentMode = false;
#endif

    static constexpr std::uint64_t kMaxBodyBytes = 64 * platform::BodyPolicy::kKiB;
    static constexpr std::string_view kBasicScheme = "Basic ";
    static constexpr std::string_view kBasicChallenge = "Basic realm=\"Orventis-Bridge\"";
    static constexpr std::string_view kTooManyAttempts = "Too many login attempts. Try again later.";

private:
    // 500 while the file is not loaded, 409 once a user exists; nothing while setup may go on.
    std::optional<platform::HttpResponse> setupRefusal() const;

    ConfigWriter writer_;
    AuthService& authService_;
    AuthenticationProvider& authenticationProvider_;
    LoginRateLimitService& loginRateLimitService_;
};

}  // namespace orv::security
