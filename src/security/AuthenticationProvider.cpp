/*
 * Checks user names and passwords against the loaded configuration, changes a stored password and
 * supplies the token lifetime. Each call fetches the configuration anew, so edits take effect
 * without a restart. A password change verifies and hashes first, then edits through the writer,
 * which repeats the lookup because the entry may have changed in between.
 */
#include "security/AuthenticationProvider.hpp"

#include "core/PasswordUtils.hpp"
#include "platform/log/LogSanitizer.hpp"
#include "platform/log/Logger.hpp"
#include "security/AuthTextUtils.hpp"

namespace orv::security {

namespace {

const platform::Logger& log() {
    static const platform::Logger& l = platform::Logger::get("orv.security.AuthenticationProvider");
    return l;
}

// The entry was changed by another writer between our check and our write.
struct ChangedMeanwhile : std::exception {};

}  // namespace

AuthenticationProvider::AuthenticationProvider(core::AppConfig& appConfig) : writer_(appConfig) {}

AuthenticationProvider::AuthenticationProvider(ConfigWriter writer) : writer_(std::move(writer)) {}

std::optional<std::set<std::string>> AuthenticationProvider::validateCredentials(std::string_view username,
                                                                                 std::string_view password) const {
    const auto config = writer_.store().getConfig();
    // Points into config, which therefore has to stay in scope until the hash and roles have been
    // read.
    const core::ConfigDTO::UserSpec* match = nullptr;
    if (config->auth && config->auth->users) {
        for (const auto& user : *config->auth->users) {
            if (!user.username || *user.username != username) continue;
            if (!user.passwordHash) continue;  // a later entry of the same name may still match
            match = &user;
            break;
        }
    }
    if (!match) {
        // Same cost as a real check, so a missing name cannot be told from a wrong password.
        (void)core::PasswordUtils::verifyPassword(password, kDecoyHash);
        return std::nullopt;
    }
    if (!core::PasswordUtils::verifyPassword(password, *match->passwordHash)) return std::nullopt;
    std::set<std::string> roles;
    // A user without roles yields an empty set, which still means accepted; only nullopt means
    // refused.
    if (match->roles) roles.insert(match->roles->begin(), match->roles->end());
    return roles;
}

bool AuthenticationProvider::changeUserPassword(std::string_view username, std::optional<std::string_view> currentPassword,
                                                std::optional<std::string_view> newPassword) {
    // Held through verification, hashing and writing, so password changes made through this object
    // run one after another. Writers that go another way are caught by the hash comparison in the
    // edit.
    std::lock_guard lock(changeMutex_);
    if (!currentPassword) return false;
    if (!newPassword || AuthTextUtils::isBlank(*newPassword)) return false;

    const auto config = writer_.store().getConfig();
    if (!config->auth || !config->auth->users) return false;
    const core::ConfigDTO::UserSpec* entry = nullptr;
    for (const auto& user : *config->auth->users) {
        if (user.username && *user.username == username) {
            entry = &user;
            break;
        }
    }
    // The first entry with this name decides; if it has no hash, there is nothing to verify
    // against and the change is refused.
    if (!entry || !entry->passwordHash) return false;
    // Kept as the reference for the edit below, which must replace exactly the hash the current
    // password was checked against.
    const std::string verifiedHash = *entry->passwordHash;
    if (!core::PasswordUtils::verifyPassword(*currentPassword, verifiedHash)) return false;

    // Hashing happens here, outside the store's lock; the edit only swaps the text in.
    const std::string newHash = core::PasswordUtils::hashPassword(*newPassword);
    try {
        writer_.update([&](core::ConfigDTO& c) {
            if (!c.auth || !c.auth->users) throw ChangedMeanwhile{};
            for (auto& user : *c.auth->users) {
                if (user.username && *user.username == username) {
                    // A hash that has since been removed also counts as different. Throwing here
                    // leaves the edit before any field is changed.
                    if (user.passwordHash != verifiedHash) throw ChangedMeanwhile{};
                    user.passwordHash = newHash;
                    // Clears the separate password field, so no older value stays beside the new
                    // hash.
                    user.password.reset();
                    return;
                }
            }
            throw ChangedMeanwhile{};
        });
    } catch (const ChangedMeanwhile&) {
        // A lost race looks to the caller like a wrong current password: both return false, and
        // neither is logged here.
        return false;
    } catch (const core::ConfigSaveException&) {
        log().error("Auth: failed to persist new password for user '{}'.", platform::LogSanitizer::escapeControl(username));
        return false;
    } catch (const core::ConfigValidationException&) {
        log().error("Auth: failed to persist new password for user '{}'.", platform::LogSanitizer::escapeControl(username));
        return false;
    }
    log().info("Auth: password changed for user '{}'.", platform::LogSanitizer::escapeControl(username));
    return true;
}

std::int64_t AuthenticationProvider::getTokenExpiryHours() const {
    const auto config = writer_.store().getConfig();
    // The default applies only when the setting is absent. A configured value is passed on without
    // a range check; with a negative one, AuthService treats new sessions as expired at once.
    if (!config->auth || !config->auth->tokenExpiryHours) return kDefaultTokenExpiryHours;
    return static_cast<std::int64_t>(*config->auth->tokenExpiryHours);
}

}  // namespace orv::security
