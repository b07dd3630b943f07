#pragma once
#include <boost/json/value.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/ConfigDTO.hpp"
#include "core/ConfigKeys.hpp"

namespace orv::diagnostics {

// The bridge's editable settings as one flat object: the body of a settings change and the
// answer of a read or change. In a request every member is optional (absent and null alike
// mean "leave it"); an answer holds every member, defaults filled in, except autologinUsername
// when nobody logs in automatically.
struct BridgeSettingsDTO {
    std::optional<bool> enableApiV1;
    std::optional<std::int64_t> controllerEthTimeoutMs;
    std::optional<std::int64_t> controllerWifiTimeoutMs;
    std::optional<bool> allowRememberMe;
    std::optional<std::int32_t> tokenExpiryHours;
    std::optional<bool> rateLimitEnabled;
    std::optional<std::string> appLogLevel;
    std::optional<std::string> globalLogLevel;
    std::optional<bool> autoReloadConfigFile;  // read-only
    std::optional<std::int32_t> rateLimitIpCapacity;
    std::optional<std::int32_t> rateLimitIpRefillTokens;
    std::optional<std::int32_t> rateLimitIpRefillSeconds;
    std::optional<std::int32_t> rateLimitIpUserCapacity;
    std::optional<std::int32_t> rateLimitIpUserRefillTokens;
    std::optional<std::int32_t> rateLimitIpUserRefillSeconds;
    std::optional<std::int32_t> rateLimitMaxConcurrentPasswordChecks;
    std::optional<bool> firmwareManifestOverridden;  // read-only
    std::optional<bool> selfUpdateManifestOverridden;  // read-only
    std::optional<std::string> autologinUsername;  // read-only

    bool operator==(const BridgeSettingsDTO&) const = default;

    // One JSON member and the field it binds.
    template <typename T>
    struct Field {
        std::string_view name;
        std::optional<T> BridgeSettingsDTO::*member;
    };
    // Every member in wire order.
    static constexpr auto fields() {
        using D = BridgeSettingsDTO;
        using I64 = std::int64_t;
        using I32 = std::int32_t;
        return std::make_tuple(
            Field<bool>{"enableApiV1", &D::enableApiV1}, Field<I64>{"controllerEthTimeoutMs", &D::controllerEthTimeoutMs},
            Field<I64>{"controllerWifiTimeoutMs", &D::controllerWifiTimeoutMs},
            Field<bool>{"allowRememberMe", &D::allowRememberMe}, Field<I32>{"tokenExpiryHours", &D::tokenExpiryHours},
            Field<bool>{"rateLimitEnabled", &D::rateLimitEnabled}, Field<std::string>{"appLogLevel", &D::appLogLevel},
            Field<std::string>{"globalLogLevel", &D::globalLogLevel},
            Field<bool>{"autoReloadConfigFile", &D::autoReloadConfigFile},
            Field<I32>{"rateLimitIpCapacity", &D::rateLimitIpCapacity},
            Field<I32>{"rateLimitIpRefillTokens", &D::rateLimitIpRefillTokens},
            Field<I32>{"rateLimitIpRefillSeconds", &D::rateLimitIpRefillSeconds},
            Field<I32>{"rateLimitIpUserCapacity", &D::rateLimitIpUserCapacity},
            Field<I32>{"rateLimitIpUserRefillTokens", &D::rateLimitIpUserRefillTokens},
            Field<I32>{"rateLimitIpUserRefillSeconds", &D::rateLimitIpUserRefillSeconds},
            Field<I32>{"rateLimitMaxConcurrentPasswordChecks", &D::rateLimitMaxConcurrentPasswordChecks},
            Field<bool>{"firmwareManifestOverridden", &D::firmwareManifestOverridden},
            Field<bool>{"selfUpdateManifestOverridden", &D::selfUpdateManifestOverridden},
            Field<std::string>{"autologinUsername", &D::autologinUsername});
    }

    // The seven limiter numbers: member, and the configuration key it reports and changes.
    struct RateLimitNumber {
        std::optional<std::int32_t> BridgeSettingsDTO::*member;
        std::string_view name;
        const core::ConfigKey<core::ConfigDTO::LoginRateLimitConfig, std::int32_t>* key;
    };
    static const std::array<RateLimitNumber, 7>& rateLimitNumbers();

    // The settings a configuration holds, defaults where it holds none.
    static BridgeSettingsDTO from(const core::ConfigDTO& config);

    // Binds a request body (a JSON object). A member of the wrong type, a fraction, or an
    // integer outside its member's range throws platform::BadRequestException (answered 400).
    static BridgeSettingsDTO fromJson(const boost::json::value& v);
    // The first member of a request body (an object) that names no setting, in body order.
    static std::optional<std::string> unknownMember(const boost::json::value& v);
    // Members that hold no value are left out.
    boost::json::value toJson() const;
};

}  // namespace orv::diagnostics
