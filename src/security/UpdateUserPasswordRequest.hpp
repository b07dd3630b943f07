#pragma once
#include <boost/json/value.hpp>

#include <optional>
#include <string>

namespace orv::security {

// Body of setting a user's password.
struct UpdateUserPasswordRequest {
    std::optional<std::string> password;

    // Throws HttpException(400) when a member has the wrong JSON type.
    static UpdateUserPasswordRequest fromJson(const boost::json::value& v);
};

}  // namespace orv::security
