#pragma once
#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv::core {

// Built-in controller-firmware manifest address: default of firmwareUpdate.manifestUrl, and
// what the writer compares against to leave the section out of the file.
inline constexpr std::string_view DEFAULT_FIRMWARE_MANIFEST_URL =
    "https://updates.orventis-bridge.invalid/controller/manifest.json";

// In-memory form of the configuration file. Plain values; every member may be absent, and a
// new object has every member absent. Defaults are declared in ConfigKeys and filled in by the
// store at load.
// Member order is the order in which the file is written.
struct ConfigDTO {
    struct ControllerSpec {
        // Identifies the entry; a valid configuration never holds a blank one.
        std::string hostname;
        std::optional<std::string> ethIp;
        std::optional<std::string> wifiIp;
        std::optional<std::string> lastFirmwareVersion;  // strict SemVer
        std::optional<std::string> alias;
        std::optional<std::string> connectivity;  // "ETH" or "WIFI"
        bool operator==(const ControllerSpec&) const = default;
    };

    struct UserSpec {
        std::optional<std::string> username;
        // Plain text accepted only when reading the file; never written. The store replaces it
        // with passwordHash at load. Code that sets a password stores the hash instead.
        std::optional<std::string> password;
        std::optional<std::string> passwordHash;  // Argon2id PHC text
        std::optional<std::vector<std::string>> roles;
        std::optional<bool> autologin;
        bool operator==(const UserSpec&) const = default;
    };

    // Absent members take the login limiter's defaults (ConfigKeys), except `enabled`, filled at load.
    struct LoginRateLimitConfig {
        std::optional<bool> enabled;
        std::optional<std::int32_t> ipCapacity;
        std::optional<std::int32_t> ipRefillTokens;
        std::optional<std::int32_t> ipRefillSeconds;
        std::optional<std::int32_t> ipUserCapacity;
        std::optional<std::int32_t> ipUserRefillTokens;
        std::optional<std::int32_t> ipUserRefillSeconds;
        std::optional<std::int32_t> maxConcurrentPasswordChecks;
        std::optional<std::vector<std::string>> trustedProxies;
        bool operator==(const LoginRateLimitConfig&) const = default;
    };

    struct AuthConfig {
        std::optional<std::vector<UserSpec>> users;
        std::optional<std::int32_t> tokenExpiryHours;
        std::optional<bool> allowRememberMe;
        std::optional<LoginRateLimitConfig> loginRateLimit;
        bool operator==(const AuthConfig&) const = default;
    };

    struct SelfUpdateConfig {
        std::optional<std::string> manifestUrl;
        bool operator==(const SelfUpdateConfig&) const = default;
    };

    struct FirmwareUpdateConfig {
        std::optional<std::string> manifestUrl;
        bool operator==(const FirmwareUpdateConfig&) const = default;
    };

    std::optional<std::vector<ControllerSpec>> controllers;
    std::optional<std::string> appLogLevel;
    std::optional<std::string> globalLogLevel;
    std::optional<bool> autoReloadConfigFile;
    std::optional<bool> enableApiV1;
    std::optional<std::int64_t> controllerEthTimeoutMs;
    std::optional<std::int64_t> controllerWifiTimeoutMs;
    std::optional<AuthConfig> auth;
    std::optional<SelfUpdateConfig> selfUpdate;
    std::optional<FirmwareUpdateConfig> firmwareUpdate;

    bool operator==(const ConfigDTO&) const = default;

    // The controller list, or an empty one when absent.
    const std::vector<ControllerSpec>& controllerList() const;
    // The user list, or an empty one when `auth` or `users` is absent.
    const std::vector<UserSpec>& userList() const;

    // Binds a parsed configuration document. Returns nothing for JSON null. Members the types do
    // not declare are logged ("[Config] Unknown property ...") and skipped; a value of the wrong
    // JSON type throws JsonTypeException. A JSON null element of `controllers` is dropped and
    // its position (among the entries kept) is stored in *nullControllerAt when given, so that
    // validation can reject it.
    static std::optional<ConfigDTO> fromJson(const boost::json::value& root,
                                             std::optional<std::size_t>* nullControllerAt = nullptr);
};

}  // namespace orv::core
