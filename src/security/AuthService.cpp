/*
 * Turns accepted credentials into random tokens and keeps the sessions behind them in one
 * mutex-guarded map. A session ends by revocation, by the per-user limit or by expiry. Expiry is
 * not stored: it is worked out from the creation time and the hours the provider reports at that
 * moment, so a changed setting also applies to sessions already issued. Methods that loop over
 * sessions or check one mostly take shared pointers under the lock and work after releasing it,
 * then delete through removeIf, which looks again. The mutex is not recursive, so nothing that
 * locks may be called while it is held.
 */
#include "security/AuthService.hpp"

#include <sodium.h>

#include <algorithm>
#include <ctime>
#include <limits>
#include <stdexcept>

#include "core/Iso8601.hpp"
#include "platform/log/LogSanitizer.hpp"
#include "platform/log/Logger.hpp"
#include "platform/runtime/Scheduler.hpp"
#include "security/AuthTextUtils.hpp"

namespace orv::security {

namespace {

const platform::Logger& log() {
    static const platform::Logger& l = platform::Logger::get("orv.security.AuthService");
    return l;
}

std::int64_t toNanos(AuthService::TimePoint t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

AuthService::TimePoint fromNanos(std::int64_t ns) {
    return AuthService::TimePoint(
        std::chrono::duration_cast<AuthService::TimePoint::duration>(std::chrono::nanoseconds(ns)));
}

// Expiry instant in nanoseconds since the epoch; 128 bits hold any hour count times 3600 s.
__int128 expiryNanos(AuthService::TimePoint createdAt, std::int64_t hours) {
    // The cast has to come before the multiplication: in 64 bits, the nanoseconds would overflow
    // from about 2.56 million hours on.
    return static_cast<__int128>(toNanos(createdAt)) + static_cast<__int128>(hours) * 3600 * 1'000'000'000;
}

// A set iterates in sorted order, so the roles "user" and "admin" give "[admin, user]" whatever
// order they were added in.
std::string roleSetText(const std::set<std::string>& roles) {
    return AuthTextUtils::formatList(std::vector<std::string>(roles.begin(), roles.end()));
}

}  // namespace

// ---- TokenEntry ----

AuthService::TokenEntry::TokenEntry(std::string username, std::set<std::string> roles, TimePoint createdAt,
                                    std::string token)
    : token_(std::move(token)),
      username_(std::move(username)),
      roles_(std::move(roles)),
      createdAt_(createdAt),
      lastUsedNanos_(toNanos(createdAt)) {}

AuthService::TimePoint AuthService::TokenEntry::lastUsed() const {
    return fromNanos(lastUsedNanos_.load(std::memory_order_acquire));
}

// Runs without the map lock, hence the atomic. Expiry reads createdAt only, so using a session
// does not prolong it.
void AuthService::TokenEntry::touch(TimePoint now) { lastUsedNanos_.store(toNanos(now), std::memory_order_release); }

bool AuthService::TokenEntry::isExpired(std::int64_t hours, TimePoint now) const {
    // At the exact expiry instant the session still counts as live; one nanosecond later it does
    // not.
    return static_cast<__int128>(toNanos(now)) > expiryNanos(createdAt_, hours);
}

std::int64_t AuthService::TokenEntry::remainingSeconds(std::int64_t hours, TimePoint now) const {
    // Division cuts toward zero: 1.5 s left gives 1, and 0.9 s gives 0 although isExpired is still
    // false.
    const __int128 left = (expiryNanos(createdAt_, hours) - static_cast<__int128>(toNanos(now))) / 1'000'000'000;
    if (left < 1) return 0;
    // An hour count above roughly 2.5e15 gives more seconds than 64 bits hold, so the result is
    // capped.
    if (left > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(left);
}

std::string AuthService::TokenEntry::toString() const {
    // The token itself is left out of this text.
    return "TokenEntry[username=" + username_ + ", roles=" + roleSetText(roles_) +
           ", createdAt=" + core::Iso8601::utc(createdAt_) + ", lastUsed=" + core::Iso8601::utc(lastUsed()) + "]";
}

// ---- AuthService ----

AuthService::AuthService(AuthenticationProvider& authenticationProvider, const platform::Clock& clock)
    : authenticationProvider_(authenticationProvider), clock_(clock) {
    // sodium_init returns 1 when the library is already initialised, so only a negative result is
    // a failure. It has to run before generateToken draws random bytes.
    if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
}

AuthService::TimePoint AuthService::now() const { return clock_.now(); }

std::string AuthService::generateToken() {
    unsigned char bytes[kTokenBytes];
    randombytes_buf(bytes, sizeof bytes);
    // Two hex digits per byte plus the terminating NUL: 32 bytes need 65 characters, of which the
    // returned string takes 64.
    char hex[kTokenBytes * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
    sodium_memzero(bytes, sizeof bytes);
    return std::string(hex, kTokenBytes * 2);
}

// Callers hold an entry they looked up earlier, and the session may have ended since. Comparing
// the pointer under the lock makes sure that very session is removed, and only one of several
// competing callers gets true, which keeps their counts right.
bool AuthService::removeIf(const std::string& token, const TokenEntry* entry) {
    std::lock_guard lock(mutex_);
    auto it = tokens_.find(token);
    if (it == tokens_.end() || it->second.get() != entry) return false;
    tokens_.erase(it);
    return true;
}

std::vector<std::pair<std::string, AuthService::EntryPtr>> AuthService::snapshot() const {
    std::lock_guard lock(mutex_);
    // Copies the pairs, so callers can loop without the lock and erase from the map meanwhile. The
    // shared pointers keep removed entries alive until the copy goes.
    return {tokens_.begin(), tokens_.end()};
}

std::size_t AuthService::sessionCount() const {
    std::lock_guard lock(mutex_);
    return tokens_.size();
}

AuthService::EntryPtr AuthService::issueToken(std::string_view username, std::set<std::string> roles) {
    // Must come before the lock below, since it takes the same mutex itself.
    enforceSessionLimit(username);
    auto entry = std::make_shared<TokenEntry>(std::string(username), std::move(roles), now(), generateToken());
    std::lock_guard lock(mutex_);
    tokens_[entry->token()] = entry;
    return entry;
}

void AuthService::enforceSessionLimit(std::string_view username) {
    const std::int64_t hours = authenticationProvider_.getTokenExpiryHours();
    const TimePoint t = now();
    std::vector<std::pair<std::string, EntryPtr>> live;
    for (auto& [token, entry] : snapshot()) {
        // Expired sessions take up no place in the limit; they are left for the purge.
        if (entry->username() == username && !entry->isExpired(hours, t)) live.emplace_back(token, entry);
    }
    if (live.size() < kMaxSessionsPerUser) return;
    // Oldest by creation, not by last use, so a busy old session goes before an idle newer one.
    std::sort(live.begin(), live.end(),
              [](const auto& a, const auto& b) { return a.second->createdAt() < b.second->createdAt(); });
    // Leaves room for the session about to be added: with 5 live ones, 5 - 4 = 1 is evicted; with
    // 7, 3 are.
    const std::size_t excess = live.size() - (kMaxSessionsPerUser - 1);
    for (std::size_t i = 0; i < excess; ++i) {
        if (removeIf(live[i].first, live[i].second.get()))
            log().debug("Auth session limit: evicted oldest session for user='{}'",
                        platform::LogSanitizer::escapeControl(username));
    }
}

AuthService::Session AuthService::login(std::string_view username, std::string_view password) {
    auto roles = authenticationProvider_.validateCredentials(username, password);
    if (!roles) return nullptr;
    // The roles are fixed here for the life of the session; later role changes in the
    // configuration do not reach it.
    return issueToken(username, std::move(*roles));
}

std::string AuthService::getOrCreateTokenForUser(std::string_view username, const std::set<std::string>& roles) {
    const std::int64_t hours = authenticationProvider_.getTokenExpiryHours();
    const TimePoint t = now();
    {
        // This block must end before issueToken, which locks again. With several live sessions the
        // map's order decides which token is returned, and the roles argument is ignored when one
        // is reused.
        std::lock_guard lock(mutex_);
        for (const auto& [token, entry] : tokens_) {
            if (entry->username() == username && !entry->isExpired(hours, t)) return token;
        }
    }
    return issueToken(username, roles)->token();
}

std::optional<platform::SecurityIdentity> AuthService::resolveIdentity(std::string_view token) {
    EntryPtr entry;
    std::string key(token);
    {
        std::lock_guard lock(mutex_);
        auto it = tokens_.find(key);
        if (it == tokens_.end()) return std::nullopt;
        // The shared pointer keeps the entry usable after the lock is released, even if another
        // thread erases it.
        entry = it->second;
    }
    const std::int64_t hours = authenticationProvider_.getTokenExpiryHours();
    const TimePoint t = now();
    if (entry->isExpired(hours, t)) {
        // An expired session is dropped on sight, so a token stops working on time even if the
        // purge has not run yet.
        removeIf(key, entry.get());
        return std::nullopt;
    }
    entry->touch(t);
    // The entry travels along as the session handle, which is what revokeSession later uses to
    // find it.
    return platform::SecurityIdentity{entry->username(), entry->roles(), entry};
}

std::set<std::string> AuthService::getRolesForToken(std::string_view token) const {
    std::lock_guard lock(mutex_);
    auto it = tokens_.find(std::string(token));
    // An empty set stands for an unknown token as well as for a session without roles.
    if (it == tokens_.end()) return {};
    return it->second->roles();
}

bool AuthService::revokeToken(std::string_view token) {
    if (AuthTextUtils::isBlank(token)) return false;
    std::lock_guard lock(mutex_);
    return tokens_.erase(std::string(token)) > 0;
}

bool AuthService::revokeSession(const platform::SecurityIdentity& identity) {
    // Gives null for a missing handle or one of another type, and the call then returns false.
    const auto* entry = dynamic_cast<const TokenEntry*>(identity.session.get());
    return entry && removeIf(entry->token(), entry);
}

std::int32_t AuthService::revokeTokensForUser(std::string_view username) {
    if (AuthTextUtils::isBlank(username)) return 0;
    std::int32_t removed = 0;
    // Works on a copy, so a session issued after the snapshot is not touched. Only removals made
    // by this call are counted.
    for (const auto& [token, entry] : snapshot()) {
        if (entry->username() == username && removeIf(token, entry.get())) ++removed;
    }
    return removed;
}

void AuthService::purgeExpiredTokens() {
    const std::int64_t hours = authenticationProvider_.getTokenExpiryHours();
    const TimePoint t = now();
    std::int64_t removed = 0;
    {
        std::lock_guard lock(mutex_);
        for (auto it = tokens_.begin(); it != tokens_.end();) {
            if (it->second->isExpired(hours, t)) {
                // erase returns the next iterator; advancing the erased one would be undefined
                // behaviour.
                it = tokens_.erase(it);
                ++removed;
            } else {
                ++it;
            }
        }
    }
    if (removed > 0) log().info("Auth token GC: removed {} expired session(s)", removed);
}

void AuthService::clearAllSessions() {
    std::size_t size;
    {
        std::lock_guard lock(mutex_);
        // Read under the same lock as the clear, so the logged number matches what was removed.
        size = tokens_.size();
        tokens_.clear();
    }
    log().info("Auth sessions cleared: {} session(s) revoked", size);
}

// Not a pure read: expired sessions found on the way are removed. One instant serves the whole
// dump, so expiry and remaining time agree between lines.
void AuthService::dumpActiveSessionsToLog() {
    const std::int64_t hours = authenticationProvider_.getTokenExpiryHours();
    const TimePoint dumpInstant = now();
    std::int64_t active = 0;
    std::int64_t expiredRemoved = 0;
    for (const auto& [token, entry] : snapshot()) {
        if (entry->isExpired(hours, dumpInstant)) {
            if (removeIf(token, entry.get())) ++expiredRemoved;
            continue;
        }
        ++active;
        log().info("Auth session active: user='{}' roles={} createdAt={} lastUsed={} ttlSec={} token={}",
                   platform::LogSanitizer::escapeControl(entry->username()),
                   platform::LogSanitizer::escapeControl(roleSetText(entry->roles())),
                   formatLocalTimestamp(entry->createdAt()), formatLocalTimestamp(entry->lastUsed()),
                   entry->remainingSeconds(hours, dumpInstant), maskToken(token));
    }
    log().info("Auth sessions dump: active={} expiredRemoved={}", active, expiredRemoved);
    if (active == 0) log().info("Auth sessions dump: no active API session");
}

void AuthService::schedulePurge(platform::Scheduler& scheduler) {
    // The task captures this, so the service must outlive its runs.
    scheduler.every("auth-token-purge", std::chrono::duration_cast<std::chrono::seconds>(kPurgePeriod),
                    [this] { purgeExpiredTokens(); });
}

std::string AuthService::maskToken(std::optional<std::string_view> token) {
    if (!token || AuthTextUtils::isBlank(*token)) return "<empty>";
    return platform::LogSanitizer::maskToken(*token);
}

std::string AuthService::formatLocalTimestamp(std::optional<TimePoint> instant) {
    if (!instant) return "null";
    const std::int64_t ns = toNanos(*instant);
    std::int64_t secs = ns / 1'000'000'000;
    // Division cuts toward zero, so one nanosecond before the epoch gives 0 with remainder -1, and
    // is corrected to second -1.
    if (ns % 1'000'000'000 < 0) --secs;  // toward the past
    const std::time_t tt = static_cast<std::time_t>(secs);
    std::tm tm{};
    // Fills the caller's own struct, unlike localtime, whose shared buffer other threads could
    // overwrite.
    localtime_r(&tt, &tm);
    const char* zone = tm.tm_zone ? tm.tm_zone : "";
    return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d} {}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec, zone);
}

}  // namespace orv::security
