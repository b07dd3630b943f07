/*
 * Fetches the configuration snapshot anew at each call and keeps nothing between calls.
 */
#include "controllers/client/ControllerTimeouts.hpp"

#include "core/AppConfig.hpp"

namespace orv::controllers {

std::int64_t ControllerTimeouts::forAddress(const core::AppConfig& config, std::optional<std::string_view> ip) {
    return config.getSnapshot()->controllers().timeoutMs(ip);
}

}  // namespace orv::controllers
