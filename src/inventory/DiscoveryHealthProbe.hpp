#pragma once
#include <functional>
#include <optional>
#include <string>

namespace orv::inventory {

// What discovery reads of a controller's "/health" document (already decoded, fwVersion
// already normalised by the probe).
struct DiscoveryHealth {
    std::optional<std::string> hostname;
    std::optional<std::string> fwVersion;
    std::optional<std::string> hwVersion;
    std::optional<bool> ethConnected;
    std::optional<bool> wifiConnected;
    std::optional<std::string> ethIp;
    std::optional<std::string> wifiIp;
};

// Asks the controller at a dotted-quad address for its health document; blocks its thread.
// Nothing when no usable answer came; a record with every member absent for an answer without
// content. Never throws for a failed exchange.
using DiscoveryHealthProbe = std::function<std::optional<DiscoveryHealth>(const std::string& ip)>;

// The probe of a health service whose getHealth(ip) yields an optional record with the health
// document's members (hostname, fwVersion, hwVersion, ethConnected, wifiConnected, ethIp,
// wifiIp). The service must outlive the probe.
template <typename HealthService>
DiscoveryHealthProbe discoveryProbeOf(HealthService& service) {
    return [&service](const std::string& ip) -> std::optional<DiscoveryHealth> {
        const auto h = service.getHealth(ip);
        if (!h) return std::nullopt;
        return DiscoveryHealth{h->hostname,      h->fwVersion, h->hwVersion, h->ethConnected,
                               h->wifiConnected, h->ethIp,     h->wifiIp};
    };
}

}  // namespace orv::inventory
