/*
 * Turns the Authorization header into an identity by handing its token to AuthService, and writes
 * the 401 answer that asks for one.
 */
#include "security/BearerTokenAuthMechanism.hpp"

namespace orv::security {

BearerTokenAuthMechanism::BearerTokenAuthMechanism(AuthService& authService) : authService_(authService) {}

std::optional<platform::SecurityIdentity> BearerTokenAuthMechanism::authenticate(const platform::HttpRequest& request) {
    const auto value = request.header("Authorization");
    if (!value) return std::nullopt;
    std::string_view v = *value;
    // The comparison is case-sensitive and includes the space, so "bearer x" leaves the caller
    // anonymous.
    if (v.substr(0, kScheme.size()) != kScheme) return std::nullopt;
    return authService_.resolveIdentity(v.substr(kScheme.size()));
}

void BearerTokenAuthMechanism::challenge(platform::HttpResponse& response) {
    static const std::string name = "WWW-Authenticate";
    static const std::string value(kChallenge);
    response.status = 401;
    // Content set earlier is dropped, so that the challenge is the only header left.
    response.contentType.clear();
    response.body.clear();
    response.headers.clear();
    response.headers.emplace_back(name, value);
}

}  // namespace orv::security
