#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/AppConfig.hpp"
#include "core/ConfigKeys.hpp"
#include "platform/clock/Clock.hpp"
#include "platform/http/HttpRequest.hpp"
#include "security/TokenBucket.hpp"

namespace orv::platform {
class Scheduler;
}

namespace orv::security {

// Decides, before a password is checked, whether a login attempt may go ahead: token buckets per
// client address and per address and user name, and a bound on concurrent password checks that
// refuses instead of waiting. Settings come from auth.loginRateLimit and apply without a restart.
class LoginRateLimitService {
public:
    using Semaphore = std::counting_semaphore<>;

    struct Settings {
        using K = core::ConfigKeys;
        bool enabled = K::rateLimitEnabled.defaultValue;
        std::int32_t ipCapacity = K::ipCapacity.defaultValue;
        std::int32_t ipRefillTokens = K::ipRefillTokens.defaultValue;
        std::int32_t ipRefillSeconds = K::ipRefillSeconds.defaultValue;
        std::int32_t ipUserCapacity = K::ipUserCapacity.defaultValue;
        std::int32_t ipUserRefillTokens = K::ipUserRefillTokens.defaultValue;
        std::int32_t ipUserRefillSeconds = K::ipUserRefillSeconds.defaultValue;
        std::int32_t maxConcurrentPasswordChecks = K::maxConcurrentPasswordChecks.defaultValue;
        std::vector<std::string> trustedProxies;

        // Absent members, and integers below 1, take the defaults of the configuration keys.
        static Settings from(const core::ConfigDTO& config);
        // Idle time after which a bucket is forgotten.
        std::int64_t bucketIdleTtlMillis() const;
        bool operator==(const Settings&) const = default;
    };

    class BucketEntry {
    public:
        BucketEntry(std::int64_t capacity, std::int64_t refillTokens, std::int64_t refillSeconds, std::int64_t nowMillis);
        TokenBucket& bucket() { return bucket_; }
        const TokenBucket& bucket() const { return bucket_; }
        std::int64_t lastTouchedMillis() const { return lastTouchedMillis_.load(std::memory_order_acquire); }
        void touch(std::int64_t nowMillis) { lastTouchedMillis_.store(nowMillis, std::memory_order_release); }

    private:
        TokenBucket bucket_;
        std::atomic<std::int64_t> lastTouchedMillis_;
    };

    struct LoginAdmission {
        bool allowed = false;
        std::int64_t retryAfterSeconds = 0;
        std::optional<std::string> ipUserKey;
        std::shared_ptr<Semaphore> acquiredSemaphore;
    };

    struct BucketInfo {
        std::string ip;
        std::optional<std::string> username;
        std::int64_t availableTokens = 0;
        std::int64_t capacity = 0;
        std::int64_t lastTouchedMs = 0;
    };

    struct RateLimitSnapshot {
        bool enabled = true;
        std::vector<BucketInfo> ipBuckets;
        std::vector<BucketInfo> ipUserBuckets;
    };

    explicit LoginRateLimitService(core::AppConfig& appConfig, const platform::Clock& clock = platform::Clock::system());

    // The client's address: the TCP peer, or the right-most IPv4 entry of X-Forwarded-For that is
    // no trusted proxy when the peer is a trusted proxy. "unknown" without request or peer.
    std::string resolveClientIp(const platform::HttpRequest* request);
    LoginAdmission tryAcquire(std::string_view ip, std::string_view username);
    // Once for every allowed admission, after the password check.
    void complete(const LoginAdmission& admission, bool success);
    RateLimitSnapshot getSnapshot() const;
    void purgeIdleBuckets();
    // Registers the idle-bucket purge (every 10 minutes).
    void schedulePurge(platform::Scheduler& scheduler);

    static std::string normalizeClientIp(std::optional<std::string_view> ip);
    static std::string normalizeUsername(std::string_view username);

    static constexpr std::int64_t kNoPermitRetrySeconds = 2;
    static constexpr std::int64_t kMinIdleTtlMillis = 600'000;

private:
    using BucketMap = std::unordered_map<std::string, std::shared_ptr<BucketEntry>>;

    Settings currentSettings() const;
    void applySettingsIfChanged(const Settings& settings);
    std::shared_ptr<BucketEntry> bucketFor(BucketMap& map, std::mutex& mapMutex, const std::string& key,
                                           std::int32_t capacity, std::int32_t refillTokens, std::int32_t refillSeconds);
    std::optional<std::string> extractClientIpFromXff(std::optional<std::string_view> header, const Settings& s) const;
    bool isTrustedProxy(std::string_view ip, const Settings& s) const;
    std::int64_t purgeIdle(BucketMap& map, std::mutex& mapMutex, std::int64_t now, std::int64_t ttl);
    std::int64_t nowMillis() const;
    static std::int64_t retryAfterFrom(std::int64_t waitNanos);

    core::AppConfig& appConfig_;
    const platform::Clock& clock_;

    mutable std::mutex settingsMutex_;  // the service's own lock: applied settings and semaphore
    Settings applied_;
    std::shared_ptr<Semaphore> semaphore_;

    mutable std::mutex ipMutex_;
    BucketMap ipBuckets_;
    mutable std::mutex ipUserMutex_;
    BucketMap ipUserBuckets_;
};

}  // namespace orv::security
