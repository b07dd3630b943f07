/*
 * Carries how setconfigs ended for one controller, built through success() or error(). A set
 * errorMessage marks a failure; success() leaves it empty with status 200, and error() sets both
 * flags to false, so a failed controller does not count as updated.
 */
#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace orv::provisioning {

// The outcome of setconfigs for one controller.
struct SetConfigsControllerResult {
    std::string ip;
    bool updated = false;
    bool needsReboot = false;
    std::int32_t statusCode = 200;
    std::optional<std::string> errorMessage;

    static SetConfigsControllerResult success(std::string ip, bool updated, bool needsReboot) {
        return {std::move(ip), updated, needsReboot, 200, std::nullopt};
    }
    static SetConfigsControllerResult error(std::string ip, std::int32_t statusCode, std::string message) {
        return {std::move(ip), false, false, statusCode, std::move(message)};
    }
    bool operator==(const SetConfigsControllerResult&) const = default;
};

}  // namespace orv::provisioning
