/*
 * Passes a login attempt through three gates in order: a free slot for a password check, a token
 * from the address's bucket, and a token from the bucket of address and user name. The caller
 * resolves the client address, asks for admission, checks the password and then reports the
 * result, which gives the slot back. Resolving, admitting and purging read the live configuration
 * first, and a change replaces the semaphore and empties both bucket maps. Each map has its own
 * mutex; where the settings mutex is held together with one of them, it is taken first.
 */
#include "security/LoginRateLimitService.hpp"

#include <algorithm>
#include <chrono>

#include "core/IpUtils.hpp"
#include "platform/log/LogSanitizer.hpp"
#include "platform/log/Logger.hpp"
#include "platform/runtime/Scheduler.hpp"
#include "security/AuthTextUtils.hpp"
#include "security/Ipv4CidrBlock.hpp"

namespace orv::security {

namespace {

const platform::Logger& log() {
    static const platform::Logger& l = platform::Logger::get("orv.security.LoginRateLimitService");
    return l;
}

constexpr std::string_view kIpPrefix = "ip:";
constexpr std::string_view kUserInfix = ":user:";

}  // namespace

// ---- Settings ----

LoginRateLimitService::Settings LoginRateLimitService::Settings::from(const core::ConfigDTO& config) {
    Settings s;
    // Without the section the key defaults apply, including the one for enabled.
    if (!config.auth || !config.auth->loginRateLimit) return s;
    const auto& c = *config.auth->loginRateLimit;
    s.enabled = K::rateLimitEnabled.get(c);
    s.ipCapacity = K::ipCapacity.get(c);
    s.ipRefillTokens = K::ipRefillTokens.get(c);
    s.ipRefillSeconds = K::ipRefillSeconds.get(c);
    s.ipUserCapacity = K::ipUserCapacity.get(c);
    s.ipUserRefillTokens = K::ipUserRefillTokens.get(c);
    s.ipUserRefillSeconds = K::ipUserRefillSeconds.get(c);
    s.maxConcurrentPasswordChecks = K::maxConcurrentPasswordChecks.get(c);
    s.trustedProxies = K::trustedProxies.get(c);
    return s;
}

// Twice the longer refill period, but at least ten minutes: 900 s gives 1,800,000 ms, while 60 s
// gives 600,000 ms. The 64-bit type keeps large periods from overflowing in the multiplication.
std::int64_t LoginRateLimitService::Settings::bucketIdleTtlMillis() const {
    const std::int64_t longest = std::max<std::int64_t>(ipRefillSeconds, ipUserRefillSeconds);
    return std::max<std::int64_t>(kMinIdleTtlMillis, 2 * longest * 1000);
}

// ---- BucketEntry ----

LoginRateLimitService::BucketEntry::BucketEntry(std::int64_t capacity, std::int64_t refillTokens, std::int64_t refillSeconds,
                                                std::int64_t nowMillis)
    : bucket_(capacity, refillTokens, refillSeconds, nowMillis), lastTouchedMillis_(nowMillis) {}

// ---- service ----

LoginRateLimitService::LoginRateLimitService(core::AppConfig& appConfig, const platform::Clock& clock)
    : appConfig_(appConfig),
      clock_(clock),
      semaphore_(std::make_shared<Semaphore>(Settings{}.maxConcurrentPasswordChecks)) {}

std::int64_t LoginRateLimitService::nowMillis() const { return clock_.millis(); }

LoginRateLimitService::Settings LoginRateLimitService::currentSettings() const {
    return Settings::from(*appConfig_.getConfig());
}

// Comparing and applying under one lock makes concurrent callers apply the same change once.
void LoginRateLimitService::applySettingsIfChanged(const Settings& settings) {
    std::lock_guard lock(settingsMutex_);
    // applied_ starts as the defaults, from which the constructor also sized the semaphore, so a
    // default configuration changes nothing here.
    if (settings == applied_) return;
    applied_ = settings;
    // Running checks hold the old semaphore through their admission and release that one, so the
    // new semaphore starts with its full count.
    semaphore_ = std::make_shared<Semaphore>(settings.maxConcurrentPasswordChecks);
    {
        // The buckets go because each was built with the old capacity and refill values;
        // bucketFor() makes new ones on demand.
        std::lock_guard l(ipMutex_);
        ipBuckets_.clear();
    }
    {
        std::lock_guard l(ipUserMutex_);
        ipUserBuckets_.clear();
    }
    log().info(
        "Auth login rate limiter settings applied: enabled={}, ip={}/{}s, ipUser={}/{}s, maxConcurrentPasswordChecks={}",
        settings.enabled, settings.ipCapacity, settings.ipRefillSeconds, settings.ipUserCapacity,
        settings.ipUserRefillSeconds, settings.maxConcurrentPasswordChecks);
}

// The map lock covers only lookup and insertion. The returned shared_ptr keeps the entry usable
// even if a purge, a settings change or complete() takes it out of the map meanwhile.
std::shared_ptr<LoginRateLimitService::BucketEntry> LoginRateLimitService::bucketFor(BucketMap& map, std::mutex& mapMutex,
                                                                                     const std::string& key,
                                                                                     std::int32_t capacity,
                                                                                     std::int32_t refillTokens,
                                                                                     std::int32_t refillSeconds) {
    const std::int64_t now = nowMillis();
    std::shared_ptr<BucketEntry> entry;
    {
        std::lock_guard lock(mapMutex);
        auto& slot = map[key];
        // The parameters matter only for a new key; an existing bucket keeps those it was made
        // with.
        if (!slot) slot = std::make_shared<BucketEntry>(capacity, refillTokens, refillSeconds, now);
        entry = slot;
    }
    entry->touch(now);
    return entry;
}

// Rounds up to whole seconds so that the client is not told to return too early: 1,500,000,000 ns
// gives 2. A wait of zero or less still gives 1.
std::int64_t LoginRateLimitService::retryAfterFrom(std::int64_t waitNanos) {
    if (waitNanos <= 0) return 1;
    return (waitNanos + 999'999'999) / 1'000'000'000;
}

LoginRateLimitService::LoginAdmission LoginRateLimitService::tryAcquire(std::string_view ip, std::string_view username) {
    const Settings s = currentSettings();
    applySettingsIfChanged(s);
    // Neither key nor semaphore is set, so complete() has nothing to undo.
    if (!s.enabled) return LoginAdmission{true, 0, std::nullopt, nullptr};

    // The copy ensures that acquire and release act on the same semaphore even if the settings
    // change in between.
    std::shared_ptr<Semaphore> semaphore;
    {
        std::lock_guard lock(settingsMutex_);
        semaphore = semaphore_;
    }
    // Taken before the buckets and without waiting, so a refusal for lack of a slot costs no
    // token.
    if (!semaphore->try_acquire()) return LoginAdmission{false, kNoPermitRetrySeconds, std::nullopt, nullptr};

    const std::string ipKey = std::string(kIpPrefix) + normalizeClientIp(ip);
    auto ipEntry = bucketFor(ipBuckets_, ipMutex_, ipKey, s.ipCapacity, s.ipRefillTokens, s.ipRefillSeconds);
    const auto ipProbe = ipEntry->bucket().tryConsume(nowMillis());
    if (!ipProbe.consumed) {
        // complete() ignores refused admissions, so each refusal from here on must return the slot
        // itself or it would be lost.
        semaphore->release();
        return LoginAdmission{false, retryAfterFrom(ipProbe.waitNanos), std::nullopt, nullptr};
    }

    const std::string ipUserKey = ipKey + std::string(kUserInfix) + normalizeUsername(username);
    auto userEntry =
        bucketFor(ipUserBuckets_, ipUserMutex_, ipUserKey, s.ipUserCapacity, s.ipUserRefillTokens, s.ipUserRefillSeconds);
    const auto userProbe = userEntry->bucket().tryConsume(nowMillis());
    // The token taken from the address's bucket is not given back, so attempts refused for one
    // user name still count against the address.
    if (!userProbe.consumed) {
        semaphore->release();
        return LoginAdmission{false, retryAfterFrom(userProbe.waitNanos), std::nullopt, nullptr};
    }
    // The slot stays taken and travels with the admission until complete() releases it.
    return LoginAdmission{true, 0, ipUserKey, semaphore};
}

// Leaving out this call for an allowed admission would lose a slot for good, and a second call
// would add one beyond the limit.
void LoginRateLimitService::complete(const LoginAdmission& admission, bool success) {
    if (!admission.allowed) return;
    // Success forgets the bucket of address and user name, so earlier typing errors no longer
    // count. The address's own bucket keeps its spent tokens.
    if (success && admission.ipUserKey) {
        std::lock_guard lock(ipUserMutex_);
        ipUserBuckets_.erase(*admission.ipUserKey);
    }
    if (admission.acquiredSemaphore) admission.acquiredSemaphore->release();
}

std::string LoginRateLimitService::normalizeClientIp(std::optional<std::string_view> ip) {
    // The word doubles as a marker: isTrustedProxy() never matches it and extractClientIpFromXff()
    // skips it. Attempts without an address share one bucket.
    if (!ip || AuthTextUtils::isBlank(*ip)) return "unknown";
    return AuthTextUtils::trimControl(*ip);
}

std::string LoginRateLimitService::normalizeUsername(std::string_view username) {
    if (AuthTextUtils::isBlank(username)) return "<blank>";
    // Lower case puts "Bob" and "BOB" into the same bucket, so varying the spelling gains no extra
    // attempts.
    return AuthTextUtils::toLowerUnicode(AuthTextUtils::trimControl(username));
}

bool LoginRateLimitService::isTrustedProxy(std::string_view ip, const Settings& s) const {
    if (ip == "unknown") return false;
    for (const auto& entry : s.trustedProxies) {
        // An entry with a slash is read as an IPv4 block; any other must equal the address text
        // exactly, which is how a single IPv6 proxy can be listed.
        if (entry.find('/') != std::string::npos) {
            std::string error;
            auto block = Ipv4CidrBlock::parse(entry, error);
            std::optional<std::uint32_t> address;
            if (block) address = Ipv4CidrBlock::parseAddress(ip, error);
            if (!block || !address) {
                log().warn("Auth rate limiter: invalid trusted proxy entry '{}': {}",
                           platform::LogSanitizer::escapeControl(entry), platform::LogSanitizer::escapeControl(error));
                // An entry that could not be applied does not end the search; later ones may still
                // match.
                continue;
            }
            if (block->contains(*address)) return true;
        } else if (entry == ip) {
            return true;
        }
    }
    return false;
}

std::optional<std::string> LoginRateLimitService::extractClientIpFromXff(std::optional<std::string_view> header,
                                                                         const Settings& s) const {
    if (!header || AuthTextUtils::isBlank(*header)) return std::nullopt;
    std::vector<std::string_view> parts;
    std::string_view rest = *header;
    // Splits at commas and keeps empty pieces, so "a,,b" gives three parts; the loop below skips
    // the blank one.
    for (;;) {
        const auto comma = rest.find(',');
        parts.push_back(rest.substr(0, comma));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
        const std::string part = normalizeClientIp(*it);
        if (part == "unknown") continue;
        // Only an IPv4 literal counts; anything else leaves the peer address standing, so a
        // forged entry can neither pick a bucket key nor reach the log.
        if (!core::IpUtils::isValidIp(part)) return std::nullopt;
        if (isTrustedProxy(part, s)) continue;
        return part;
    }
    // Reached when the entries were all blank or trusted proxies; the caller then uses the peer
    // address.
    return std::nullopt;
}

std::string LoginRateLimitService::resolveClientIp(const platform::HttpRequest* request) {
    const Settings s = currentSettings();
    applySettingsIfChanged(s);
    if (!request || AuthTextUtils::isBlank(request->remoteAddress)) return "unknown";
    const std::string peer = normalizeClientIp(request->remoteAddress);
    // The header counts only when a listed proxy delivered it, since a direct client could write
    // any address there.
    if (isTrustedProxy(peer, s)) {
        if (auto client = extractClientIpFromXff(request->header("X-Forwarded-For"), s)) return *client;
    }
    return peer;
}

std::int64_t LoginRateLimitService::purgeIdle(BucketMap& map, std::mutex& mapMutex, std::int64_t now, std::int64_t ttl) {
    std::int64_t removed = 0;
    std::lock_guard lock(mapMutex);
    for (auto it = map.begin(); it != map.end();) {
        // An age equal to ttl still stays, and so does a bucket touched after now was read, whose
        // age is negative.
        if (now - it->second->lastTouchedMillis() > ttl) {
            it = map.erase(it);
            ++removed;
        } else {
            ++it;
        }
    }
    return removed;
}

void LoginRateLimitService::purgeIdleBuckets() {
    const Settings s = currentSettings();
    applySettingsIfChanged(s);
    // Turning the limiter off already emptied the maps, and tryAcquire() adds no buckets while it
    // is off.
    if (!s.enabled) return;
    const std::int64_t ttl = s.bucketIdleTtlMillis();
    const std::int64_t now = nowMillis();
    const std::int64_t removed =
        purgeIdle(ipBuckets_, ipMutex_, now, ttl) + purgeIdle(ipUserBuckets_, ipUserMutex_, now, ttl);
    if (removed > 0) log().debug("Auth login rate limiter: purged {} idle bucket(s)", removed);
}

LoginRateLimitService::RateLimitSnapshot LoginRateLimitService::getSnapshot() const {
    Settings s;
    {
        std::lock_guard lock(settingsMutex_);
        // The applied settings are used rather than the live configuration, because the buckets
        // were built from them.
        s = applied_;
    }
    const std::int64_t now = nowMillis();
    RateLimitSnapshot snap;
    snap.enabled = s.enabled;
    {
        // The locks are taken one after another, not together, so the two lists may show slightly
        // different moments.
        std::lock_guard lock(ipMutex_);
        for (const auto& [key, entry] : ipBuckets_) {
            BucketInfo info;
            info.ip = key.compare(0, kIpPrefix.size(), kIpPrefix) == 0 ? key.substr(kIpPrefix.size()) : key;
            info.availableTokens = entry->bucket().availableTokens(now);
            info.capacity = s.ipCapacity;
            info.lastTouchedMs = entry->lastTouchedMillis();
            snap.ipBuckets.push_back(std::move(info));
        }
    }
    {
        std::lock_guard lock(ipUserMutex_);
        for (const auto& [key, entry] : ipUserBuckets_) {
            BucketInfo info;
            const auto at = key.rfind(kUserInfix);
            if (at != std::string::npos && at >= kIpPrefix.size()) {
                info.ip = key.substr(kIpPrefix.size(), at - kIpPrefix.size());
                info.username = key.substr(at + kUserInfix.size());
            } else {
                info.ip = key.size() > kIpPrefix.size() ? key.substr(kIpPrefix.size()) : std::string();
                info.username = std::string();
            }
            info.availableTokens = entry->bucket().availableTokens(now);
            info.capacity = s.ipUserCapacity;
            info.lastTouchedMs = entry->lastTouchedMillis();
            snap.ipUserBuckets.push_back(std::move(info));
        }
    }
    // Most recently used buckets come first.
    auto byRecent = [](const BucketInfo& a, const BucketInfo& b) { return a.lastTouchedMs > b.lastTouchedMs; };
    std::sort(snap.ipBuckets.begin(), snap.ipBuckets.end(), byRecent);
    std::sort(snap.ipUserBuckets.begin(), snap.ipUserBuckets.end(), byRecent);
    return snap;
}

// The task captures this, so the service must live for as long as the scheduler may run it.
void LoginRateLimitService::schedulePurge(platform::Scheduler& scheduler) {
    scheduler.every("login-bucket-purge", std::chrono::minutes(10), [this] { purgeIdleBuckets(); });
}

}  // namespace orv::security
