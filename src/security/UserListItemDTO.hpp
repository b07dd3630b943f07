#pragma once
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <vector>

namespace orv::security {

// One user as the user-management endpoints answer it: {"username": ..., "roles": [...]}.
struct UserListItemDTO {
    std::optional<std::string> username;
    std::optional<std::vector<std::string>> roles;  // written as null when absent

    boost::json::value toJson() const;
    bool operator==(const UserListItemDTO&) const = default;
};

}  // namespace orv::security
