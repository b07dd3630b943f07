#pragma once
#include <boost/json/value.hpp>

#include <optional>
#include <set>
#include <string>

namespace orv::security {

// Answer of the info operation. Absent members are written as JSON null.
struct AuthInfoDTO {
    bool allowRememberMe = false;
    bool requiresSetup = false;
    std::optional<std::string> autologinToken;
    std::optional<std::string> autologinUsername;
    std::optional<std::set<std::string>> autologinRoles;

    static AuthInfoDTO forSetup() { return AuthInfoDTO{false, true, std::nullopt, std::nullopt, std::nullopt}; }
    static AuthInfoDTO noAutologin(bool allowRememberMe) {
        return AuthInfoDTO{allowRememberMe, false, std::nullopt, std::nullopt, std::nullopt};
    }

    boost::json::value toJson() const;
    // Carries the token in the clear: never log it.
    std::string toString() const;
    bool operator==(const AuthInfoDTO&) const = default;
};

}  // namespace orv::security
