#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/ConfigDTO.hpp"
#include "core/ConfigKey.hpp"

namespace orv::core {

// Every plain configuration value with its default, declared once, one table per section. The
// store's load (defaults), its re-save rule, the compaction of the saved file and the readers
// at run time all take their numbers from here. Lists and sections (controllers, auth, users,
// firmwareUpdate itself) are structure and stay with the code that walks them.
struct ConfigKeys {
    using Root = ConfigDTO;
    using Auth = ConfigDTO::AuthConfig;
    using RateLimit = ConfigDTO::LoginRateLimitConfig;
    using Firmware = ConfigDTO::FirmwareUpdateConfig;
    using Text = std::string;
    using Int = std::int32_t;
    // A list whose default is the empty one.
    struct EmptyList {
        explicit operator std::vector<std::string>() const { return {}; }
    };

    static constexpr bool atLeastOne(const Int& v) { return v >= 1; }
    static constexpr bool atLeastOneMs(const std::int64_t&) { return true; }
    static bool notBlank(const Text& v) {
        return std::any_of(v.begin(), v.end(), [](char c) { return static_cast<unsigned char>(c) > 0x20; });
    }

    static constexpr unsigned kWritten = kResaveWhenAbsent | kResaveWhenNull;
    static constexpr unsigned kLeftOut = kResaveWhenNull | kResaveAtDefault;

    // ---- top level ----
    static constexpr ConfigKey<Root, Text, std::string_view> appLogLevel{
        "appLogLevel", &Root::appLogLevel, "DEBUG", ConfigFill::Fill, true, kWritten};
    static constexpr ConfigKey<Root, Text, std::string_view> globalLogLevel{
        "globalLogLevel", &Root::globalLogLevel, "INFO", ConfigFill::Fill, true, kWritten};
    static constexpr ConfigKey<Root, bool> autoReloadConfigFile{
        "autoReloadConfigFile", &Root::autoReloadConfigFile, true, ConfigFill::Fill, true, kWritten};
    static constexpr ConfigKey<Root, bool> enableApiV1{"enableApiV1", &Root::enableApiV1, true, ConfigFill::Fill, true,
                                                       kWritten};
    // Read per controller exchange; only a value other than the default is written.
    static constexpr ConfigKey<Root, std::int64_t> controllerEthTimeoutMs{
        "controllerEthTimeoutMs", &Root::controllerEthTimeoutMs, 500, ConfigFill::Keep, false, kResaveNever};
    static constexpr ConfigKey<Root, std::int64_t> controllerWifiTimeoutMs{
        "controllerWifiTimeoutMs", &Root::controllerWifiTimeoutMs, 1000, ConfigFill::Keep, false, kResaveNever};
    static constexpr auto root() {
        return std::tie(appLogLevel, globalLogLevel, autoReloadConfigFile, enableApiV1, controllerEthTimeoutMs,
                        controllerWifiTimeoutMs);
    }

    // ---- firmwareUpdate ----
    static constexpr ConfigKey<Firmware, Text, std::string_view> firmwareManifestUrl{
        "manifestUrl",
        &Firmware::manifestUrl,
        DEFAULT_FIRMWARE_MANIFEST_URL,
        ConfigFill::Fill,
        false,
        kResaveWhenAbsent | kResaveWhenNull | kResaveAtDefault,
        &notBlank};
    static constexpr auto firmwareUpdate() { return std::tie(firmwareManifestUrl); }

    // ---- auth ----
    static constexpr ConfigKey<Auth, Int> tokenExpiryHours{
        "tokenExpiryHours", &Auth::tokenExpiryHours, 12, ConfigFill::Fill, false, kLeftOut | kResaveWhenInvalid,
        &atLeastOne};
    static constexpr ConfigKey<Auth, bool> allowRememberMe{
        "allowRememberMe", &Auth::allowRememberMe, false, ConfigFill::FillQuietly, false, kLeftOut};
    static constexpr auto auth() { return std::tie(tokenExpiryHours, allowRememberMe); }

    // ---- auth.loginRateLimit ----
    // The limits are read at run time, where a value below 1 reads as the default; the file keeps
    // what it holds.
    static constexpr ConfigKey<RateLimit, bool> rateLimitEnabled{
        "enabled", &RateLimit::enabled, true, ConfigFill::Fill, false, kLeftOut};
    static constexpr ConfigKey<RateLimit, Int> ipCapacity{
        "ipCapacity", &RateLimit::ipCapacity, 30, ConfigFill::Keep, false, kLeftOut, &atLeastOne};
    static constexpr ConfigKey<RateLimit, Int> ipRefillTokens{
        "ipRefillTokens", &RateLimit::ipRefillTokens, 30, ConfigFill::Keep, false, kLeftOut, &atLeastOne};
    static constexpr ConfigKey<RateLimit, Int> ipRefillSeconds{
        "ipRefillSeconds", &RateLimit::ipRefillSeconds, 600, ConfigFill::Keep, false, kLeftOut, &atLeastOne};
    static constexpr ConfigKey<RateLimit, Int> ipUserCapacity{
        "ipUserCapacity", &RateLimit::ipUserCapacity, 6, ConfigFill::Keep, false, kLeftOut, &atLeastOne};
    static constexpr ConfigKey<RateLimit, Int> ipUserRefillTokens{
        "ipUserRefillTokens", &RateLimit::ipUserRefillTokens, 6, ConfigFill::Keep, false, kLeftOut, &atLeastOne};
    static constexpr ConfigKey<RateLimit, Int> ipUserRefillSeconds{
        "ipUserRefillSeconds", &RateLimit::ipUserRefillSeconds, 600, ConfigFill::Keep, false, kLeftOut, &atLeastOne};
    static constexpr ConfigKey<RateLimit, Int> maxConcurrentPasswordChecks{"maxConcurrentPasswordChecks",
                                                                           &RateLimit::maxConcurrentPasswordChecks,
                                                                           2,
                                                                           ConfigFill::Keep,
                                                                           false,
                                                                           kLeftOut,
                                                                           &atLeastOne};
    static constexpr ConfigKey<RateLimit, std::vector<std::string>, EmptyList> trustedProxies{
        "trustedProxies", &RateLimit::trustedProxies, EmptyList{}, ConfigFill::Keep, false, kResaveNever};
    static constexpr auto loginRateLimit() {
        return std::tie(rateLimitEnabled, ipCapacity, ipRefillTokens, ipRefillSeconds, ipUserCapacity, ipUserRefillTokens,
                        ipUserRefillSeconds, maxConcurrentPasswordChecks, trustedProxies);
    }

    // Runs `f` on every key of a section table, in table order.
    template <typename Table, typename F>
    static void forEach(const Table& table, F&& f) {
        std::apply([&](const auto&... key) { (f(key), ...); }, table);
    }
};

}  // namespace orv::core
