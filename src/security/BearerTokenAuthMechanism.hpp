#pragma once
#include <optional>
#include <string_view>

#include "platform/http/HttpServer.hpp"
#include "security/AuthService.hpp"

namespace orv::security {

// The server's only authentication mechanism: "Authorization: Bearer <token>" resolved through
// AuthService. Anything else leaves the caller anonymous; it never fails a request itself.
class BearerTokenAuthMechanism : public platform::AuthenticationMechanism {
public:
    explicit BearerTokenAuthMechanism(AuthService& authService);

    std::optional<platform::SecurityIdentity> authenticate(const platform::HttpRequest& request) override;
    // 401 with WWW-Authenticate: Bearer realm="Orventis-Bridge" and no body.
    void challenge(platform::HttpResponse& response) override;

    static constexpr std::string_view kScheme = "Bearer ";
    static constexpr std::string_view kChallenge = "Bearer realm=\"Orventis-Bridge\"";

private:
    AuthService& authService_;
};

}  // namespace orv::security
