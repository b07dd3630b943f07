#include "controllers/client/ControllerTimeouts.hpp"

#include "controllers/client/ControllerIndex.hpp"

namespace orv::controllers {

std::int64_t ControllerTimeouts::forAddress(const core::AppConfig& config, std::optional<std::string_view> ip) {
    const auto index = ControllerIndex::of(config);
    const std::int64_t configured = index->configuredTimeoutMs(ip);
    if (configured >= 1) return configured;
    const ControllerIndex::AddressEntry* entry = index->findByIp(ip);
    return entry && entry->ethernet ? kDefaultEthMs : kDefaultWifiMs;
}

}  // namespace orv::controllers
