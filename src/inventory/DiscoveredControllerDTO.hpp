#pragma once
#include <boost/json/object.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace orv::inventory {

// One controller found by a discovery. Members are declared in the order they are written.
struct DiscoveredControllerDTO {
    std::optional<std::string> ip;
    std::optional<std::string> hostname;
    std::int32_t port = 0;
    bool alreadyConfigured = false;
    std::optional<std::string> fwVersion;
    std::optional<std::string> hwVersion;
    std::optional<bool> ethConnected;
    std::optional<bool> wifiConnected;
    std::optional<std::string> ethIp;
    std::optional<std::string> wifiIp;

    DiscoveredControllerDTO() = default;
    DiscoveredControllerDTO(std::optional<std::string> ip, std::optional<std::string> hostname, std::int32_t port,
                            bool alreadyConfigured);

    bool operator==(const DiscoveredControllerDTO&) const = default;

    // Members in declaration order; absent ones are left out, port and alreadyConfigured are
    // always written.
    boost::json::object toJson() const;
};

}  // namespace orv::inventory
