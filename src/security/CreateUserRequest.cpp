/*
 * Reads a new user's data from JSON, where only types are enforced, and separately finds the first
 * reason to refuse the name or password.
 */
#include "security/CreateUserRequest.hpp"

#include "core/JsonObjectReader.hpp"
#include "core/PasswordUtils.hpp"
#include "platform/http/HttpException.hpp"
#include "security/AuthTextUtils.hpp"

namespace orv::security {

CreateUserRequest CreateUserRequest::fromJson(const boost::json::value& v) {
    try {
        core::JsonObjectReader r(v, "CreateUserRequest");
        CreateUserRequest out;
        out.username = r.string("username");
        out.password = r.string("password");
        if (const auto* roles = r.array("roles")) {
            // An empty array gives an empty list, which stays distinct from absent roles.
            out.roles.emplace();
            // A non-string element keeps its place, so ["a", 1] gives two elements and the caller
            // can still notice the second.
            for (const auto& e : *roles)
                out.roles->push_back(e.is_string() ? std::optional<std::string>(std::string(e.get_string())) : std::nullopt);
        }
        r.finish();
        return out;
    } catch (const core::JsonTypeException& e) {
        throw platform::HttpException(400, e.what());
    }
}

std::optional<std::string> CreateUserRequest::credentialError(const std::optional<CreateUserRequest>& body) {
    if (!body || !body->username || AuthTextUtils::isBlank(*body->username)) return "username is required";
    // The trimmed name is checked but the body keeps it as sent, so a caller must trim it again
    // before using it.
    if (!AuthTextUtils::isValidUsername(AuthTextUtils::trimControl(*body->username)))
        return std::string(AuthTextUtils::kUsernameRuleMessage);
    if (!body->password || AuthTextUtils::isBlank(*body->password)) return "password is required";
    const auto violations = core::PasswordUtils::validatePassword(*body->password);
    if (violations.empty()) return std::nullopt;
    std::string out;
    // All broken password rules are reported together, separated by single spaces.
    for (const auto& m : violations) out += (out.empty() ? "" : " ") + m;
    return out;
}

}  // namespace orv::security
