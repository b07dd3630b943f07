#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/clock/Clock.hpp"
#include "platform/http/SecurityIdentity.hpp"
#include "security/AuthenticationProvider.hpp"

namespace orv::platform {
class Scheduler;
}

namespace orv::security {

// Owns the API sessions: random bearer tokens, each standing for one user and the roles it had
// at issue. Sessions live in memory only.
class AuthService {
public:
    using TimePoint = std::chrono::system_clock::time_point;

    // One session, and the handle an identity resolved from it carries. Only lastUsed changes
    // after issue.
    class TokenEntry : public platform::SessionHandle {
    public:
        TokenEntry(std::string username, std::set<std::string> roles, TimePoint createdAt, std::string token = {});

        const std::string& token() const { return token_; }  // the key it is stored under
        const std::string& username() const { return username_; }
        const std::set<std::string>& roles() const { return roles_; }
        TimePoint createdAt() const { return createdAt_; }
        TimePoint lastUsed() const;
        void touch(TimePoint now);
        // Strictly after createdAt + hours; computed without overflow for any hour count.
        bool isExpired(std::int64_t hours, TimePoint now) const;
        // Whole seconds from now to the expiry instant, 0 below one second.
        std::int64_t remainingSeconds(std::int64_t hours, TimePoint now) const;
        std::string toString() const;

    private:
        std::string token_;
        std::string username_;
        std::set<std::string> roles_;
        TimePoint createdAt_;
        std::atomic<std::int64_t> lastUsedNanos_;
    };

    explicit AuthService(AuthenticationProvider& authenticationProvider,
                         const platform::Clock& clock = platform::Clock::system());

    using Session = std::shared_ptr<const TokenEntry>;

    // The new session (its token and roles), or null when the credentials are refused. Errors
    // of the credential check pass through.
    Session login(std::string_view username, std::string_view password);
    // A live token of that user (reused as is), else a new one with these roles.
    std::string getOrCreateTokenForUser(std::string_view username, const std::set<std::string>& roles);
    std::optional<platform::SecurityIdentity> resolveIdentity(std::string_view token);
    std::set<std::string> getRolesForToken(std::string_view token) const;
    bool revokeToken(std::string_view token);
    // Ends the session the identity was resolved from; false when it has ended already or the
    // identity carries no session of this service.
    bool revokeSession(const platform::SecurityIdentity& identity);
    std::int32_t revokeTokensForUser(std::string_view username);
    void purgeExpiredTokens();
    void clearAllSessions();
    void dumpActiveSessionsToLog();

    // Registers the expired-token purge (every 10 minutes).
    void schedulePurge(platform::Scheduler& scheduler);

    static std::string maskToken(std::optional<std::string_view> token);
    static std::string formatLocalTimestamp(std::optional<TimePoint> instant);
    static std::string generateToken();

    static constexpr std::size_t kTokenBytes = 32;
    static constexpr std::size_t kMaxSessionsPerUser = 5;
    static constexpr std::chrono::minutes kPurgePeriod{10};

    std::size_t sessionCount() const;

private:
    using EntryPtr = std::shared_ptr<TokenEntry>;

    EntryPtr issueToken(std::string_view username, std::set<std::string> roles);
    void enforceSessionLimit(std::string_view username);
    // Removes the token only while it still maps to that very entry.
    bool removeIf(const std::string& token, const TokenEntry* entry);
    std::vector<std::pair<std::string, EntryPtr>> snapshot() const;
    TimePoint now() const;

    AuthenticationProvider& authenticationProvider_;
    const platform::Clock& clock_;
    mutable std::mutex mutex_;  // guards the map only; held for single map operations
    std::unordered_map<std::string, EntryPtr> tokens_;
};

}  // namespace orv::security
