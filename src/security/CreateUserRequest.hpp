#pragma once
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <vector>

namespace orv::security {

// Body naming a new user; also the body of the first-user setup. Every member may be absent.
struct CreateUserRequest {
    std::optional<std::string> username;
    std::optional<std::string> password;
    // Absent: not given (or null). Elements that are not strings are kept as absent.
    std::optional<std::vector<std::optional<std::string>>> roles;

    // Throws HttpException(400) when a member has the wrong JSON type.
    static CreateUserRequest fromJson(const boost::json::value& v);

    // The 400 text for the first broken rule of a new user's name and password, in the order
    // setup and user creation answer them; nothing when both are acceptable.
    static std::optional<std::string> credentialError(const std::optional<CreateUserRequest>& body);
};

}  // namespace orv::security
