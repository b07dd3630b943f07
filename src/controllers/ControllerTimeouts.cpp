/*
 * Works out the time-out in milliseconds for one controller address: a configured value of at
 * least 1 wins, otherwise a built-in Ethernet or Wi-Fi default applies.
 */
#include "controllers/ControllerTimeouts.hpp"

#include "core/AppConfig.hpp"
#include "core/IpUtils.hpp"

namespace orv::controllers {

std::int64_t ControllerTimeouts::forAddress(const core::AppConfig& config, std::optional<std::string_view> ip) {
    const std::int64_t configured = config.getTimeoutMs(ip);
    if (configured >= 1) return configured;
    const auto n = core::IpUtils::normalizeIp(ip);
    if (n) {
        if (auto spec = config.findControllerByIp(*n)) {
            if (core::IpUtils::normalizeIp(spec->ethIp) == n) return kDefaultEthMs;
        }
    }
    // Absent and unknown addresses end here too.
    return kDefaultWifiMs;
}

}  // namespace orv::controllers
