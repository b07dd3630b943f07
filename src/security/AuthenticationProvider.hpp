#pragma once
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/AppConfig.hpp"
#include "core/ConfigKeys.hpp"
#include "security/ConfigWriter.hpp"

namespace orv::security {

// Checks user names and passwords against the users of the live configuration, changes one
// user's password, and tells how long a session lives. Reads the live configuration on every call.
class AuthenticationProvider {
public:
    explicit AuthenticationProvider(core::AppConfig& appConfig);
    explicit AuthenticationProvider(ConfigWriter writer);

    // The user's roles, or nothing when refused. Always costs exactly one Argon2id verification.
    // A stored hash that cannot be decoded throws std::invalid_argument.
    std::optional<std::set<std::string>> validateCredentials(std::string_view username, std::string_view password) const;

    // True when the current password matched and the configuration with the new hash was saved.
    bool changeUserPassword(std::string_view username, std::optional<std::string_view> currentPassword,
                            std::optional<std::string_view> newPassword);

    // tokenExpiryHours of the live configuration, its default when absent. No lock, no I/O.
    std::int64_t getTokenExpiryHours() const;

    // Same parameters as every stored hash, so a check against it costs as much as a real one.
    static constexpr std::string_view kDecoyHash =
        "$argon2id$v=19$m=19456,t=2,p=1$+Ce9rBVQ7jpyiBrwfUeRtW0nplFfAj4VamtHQRxArqDumzHEOXhElx1KdR8cnGZAlRs/"
        "s7kblAYFjQmVvu6ljw$XDn8O1kvvreuRVpG6rXU+bfhNauGK3u9Ih/TsDAoWPc";
    static constexpr std::int64_t kDefaultTokenExpiryHours = core::ConfigKeys::tokenExpiryHours.defaultValue;

private:
    ConfigWriter writer_;
    std::mutex changeMutex_;  // password changes run one at a time
};

}  // namespace orv::security
