#pragma once
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <vector>

namespace orv::security {

// Body of a user update: a new name and/or a new role list; absent members change nothing.
struct UpdateUserRolesRequest {
    std::optional<std::string> username;
    std::optional<std::vector<std::optional<std::string>>> roles;

    // Throws HttpException(400) when a member has the wrong JSON type.
    static UpdateUserRolesRequest fromJson(const boost::json::value& v);
};

}  // namespace orv::security
