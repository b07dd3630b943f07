#pragma once
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orv::provisioning {

// One controller's configuration as getconfigs answers it: exactly these 15 members, in this
// order, null when without a value. The Wi-Fi password is never part of it.
struct ControllerConfigResponseDTO {
    std::optional<std::string> segments;
    std::optional<std::int32_t> brightness;
    std::optional<bool> ethEnabled;
    std::optional<std::string> ethIp;
    std::optional<bool> wifiEnabled;
    std::optional<std::string> wifiIp;
    std::optional<std::string> wifiSsid;
    std::optional<bool> wifiPasswordSet;
    std::optional<std::int32_t> shelvesCount;
    std::optional<std::vector<std::int32_t>> ledsPerShelf;
    std::optional<std::vector<std::int32_t>> segsPerShelf;
    std::optional<std::int32_t> totalLeds;
    std::optional<std::int32_t> totalSegs;
    std::optional<std::int32_t> ignoredLeds;
    std::optional<std::string> corner;

    // By member name; other members are dropped silently. A value of the wrong kind (a text
    // for a number, a number beyond 32 bits, ...) or a value that is no object throws
    // std::invalid_argument naming the member.
    static ControllerConfigResponseDTO fromJson(const boost::json::value& v);
    boost::json::value toJson() const;
    bool operator==(const ControllerConfigResponseDTO&) const = default;
};

}  // namespace orv::provisioning
