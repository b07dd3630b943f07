#pragma once
#include <boost/json/value.hpp>

#include <optional>
#include <string>

namespace orv::security {

// Body of the caller's own password change.
struct ChangePasswordRequest {
    std::optional<std::string> currentPassword;
    std::optional<std::string> newPassword;

    // Throws HttpException(400) when a member has the wrong JSON type.
    static ChangePasswordRequest fromJson(const boost::json::value& v);
};

}  // namespace orv::security
