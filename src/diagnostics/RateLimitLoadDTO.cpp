/*
 * Turns the limiter's snapshot into a JSON answer in two steps: from() copies the buckets into
 * plain structs, and toJson() writes them out in the same order.
 */
#include "diagnostics/RateLimitLoadDTO.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace orv::diagnostics {

namespace {

using BucketInfo = security::LoginRateLimitService::BucketInfo;

// Without `withUser` the name is dropped even if the bucket carries one, so it cannot reach the
// answer.
std::vector<RateLimitLoadDTO::BucketStateDTO> bucketsOf(const std::vector<BucketInfo>& buckets, bool withUser) {
    std::vector<RateLimitLoadDTO::BucketStateDTO> out;
    out.reserve(buckets.size());
    for (const auto& b : buckets)
        out.push_back({b.ip, withUser ? b.username : std::nullopt, b.availableTokens, b.capacity, b.lastTouchedMs});
    return out;
}

boost::json::array toArray(const std::vector<RateLimitLoadDTO::BucketStateDTO>& buckets) {
    boost::json::array a;
    a.reserve(buckets.size());
    for (const auto& b : buckets) a.push_back(b.toJson());
    return a;
}

}  // namespace

boost::json::value RateLimitLoadDTO::BucketStateDTO::toJson() const {
    boost::json::object o;
    o["ip"] = ip;
    // A bucket without a user name has no "username" key at all, rather than a null one.
    if (username) o["username"] = *username;
    o["availableTokens"] = availableTokens;
    o["capacity"] = capacity;
    o["lastTouchedMs"] = lastTouchedMs;
    return o;
}

RateLimitLoadDTO RateLimitLoadDTO::from(const security::LoginRateLimitService::RateLimitSnapshot& snapshot) {
    // The values follow the order in which the members are declared. Both lists have the same
    // type, so swapping them would still compile.
    return {snapshot.enabled, bucketsOf(snapshot.ipBuckets, false), bucketsOf(snapshot.ipUserBuckets, true)};
}

boost::json::value RateLimitLoadDTO::toJson() const {
    boost::json::object o;
    o["enabled"] = enabled;
    o["ipBuckets"] = toArray(ipBuckets);
    o["ipUserBuckets"] = toArray(ipUserBuckets);
    return o;
}

}  // namespace orv::diagnostics
