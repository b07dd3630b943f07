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

}  // namespace orv::inventory
