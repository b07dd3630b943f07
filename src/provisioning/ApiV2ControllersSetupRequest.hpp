#pragma once
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/http/HttpException.hpp"

namespace orv::provisioning {

// Body of getconfigs: the controllers to read, by hostname.
struct ApiV2ControllersSetupRequest {
    // Accepted and ignored by getconfigs.
    struct ConfigDataItem {
        std::optional<std::string> segments;
        std::optional<std::int32_t> brightness;
        std::optional<std::string> ip;
        std::optional<std::string> factoryIp;
        std::optional<std::string> factorySegments;
        std::optional<std::int32_t> factoryBrightness;
    };
    struct ApiV2ControllerSetupDTO {
        std::optional<std::string> hostname;
        std::optional<ConfigDataItem> config;
        const std::optional<ConfigDataItem>& payload() const { return config; }
    };

    // A JSON null element stays an absent entry.
    std::optional<std::vector<std::optional<ApiV2ControllerSetupDTO>>> controllers;

    // The items' hostnames in request order, duplicates kept.
    std::vector<std::optional<std::string>> getHostnames() const;

    // Unknown members are logged and skipped; a value of the wrong type throws
    // core::JsonTypeException. The value must be a JSON object.
    static ApiV2ControllersSetupRequest fromJson(const boost::json::value& v);
    std::vector<platform::ConstraintViolation> validate() const;
};

}  // namespace orv::provisioning
