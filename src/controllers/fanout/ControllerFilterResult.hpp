#pragma once
#include <string>
#include <vector>

#include "controllers/client/ControllerTarget.hpp"

namespace orv::controllers {

// Outcome of resolving a request's hostnames: the targets with their addresses (same order, same
// length) and the names that were skipped, as the request gave them.
struct ControllerFilterResult {
    std::vector<ControllerTarget> targets;
    std::vector<std::string> resolvedIps;
    std::vector<std::string> ignoredHostnames;
};

}  // namespace orv::controllers
