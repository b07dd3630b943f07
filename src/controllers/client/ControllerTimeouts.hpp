#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/ConfigKeys.hpp"

namespace orv::core {
class AppConfig;
}

namespace orv::controllers {

// The request time-out for a controller address as the command path uses it.
class ControllerTimeouts {
public:
    ControllerTimeouts() = delete;

    // The defaults of the two settings, as the configuration declares them.
    static constexpr std::int64_t kDefaultEthMs = core::ConfigKeys::controllerEthTimeoutMs.defaultValue;
    static constexpr std::int64_t kDefaultWifiMs = core::ConfigKeys::controllerWifiTimeoutMs.defaultValue;

    // AppConfig::getTimeoutMs, except that a configured value below 1 ms takes the default of
    // the address kind (500 ms Ethernet, 1000 ms otherwise): it never means "no limit" or
    // "time out at once".
    static std::int64_t forAddress(const core::AppConfig& config, std::optional<std::string_view> ip);

    // A time limit as a duration for timers, bounded to one day so that no clock arithmetic
    // can overflow with an absurd value from the file.
    static std::chrono::milliseconds asDuration(std::int64_t ms) {
        constexpr std::int64_t kDay = 24LL * 60 * 60 * 1000;
        return std::chrono::milliseconds(ms < kDay ? ms : kDay);
    }
};

}  // namespace orv::controllers
