#pragma once
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orv::provisioning {

// Body of setconfigs: one member per controller, hostname -> the settings to change (or null).
// Kept in request order; a later duplicate replaces the value at the first position.
struct ApiV2SetConfigsRequest {
    struct ControllerSingleConfigDTO {
        std::optional<std::string> segments;
        std::optional<std::int32_t> brightness;
        std::optional<bool> ethEnabled;
        std::optional<std::string> ethIp;
        std::optional<std::string> wifiSsid;
        std::optional<std::string> wifiPassword;
        std::optional<bool> wifiEnabled;
        std::optional<std::string> wifiIp;
    };
    using Entry = std::pair<std::string, std::optional<ControllerSingleConfigDTO>>;

    void setController(std::string hostname, std::optional<ControllerSingleConfigDTO> config);
    const std::vector<Entry>& getControllers() const { return controllers_; }

    // The value must be a JSON object; each member an object or null. Unknown members of a
    // controller's object are logged and skipped; a value of the wrong type throws
    // core::JsonTypeException.
    static ApiV2SetConfigsRequest fromJson(const boost::json::value& v);

private:
    std::vector<Entry> controllers_;
};

}  // namespace orv::provisioning
