#pragma once
#include <set>
#include <string>

namespace orv::platform {

// Who an authenticated caller is. Anonymous callers carry no identity at all.
struct SecurityIdentity {
    std::string principal;
    std::set<std::string> roles;
};

}  // namespace orv::platform
