#pragma once
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "security/LoginRateLimitService.hpp"

namespace orv::diagnostics {

// The login limiter's load as its settings in force see it: its flag and every bucket, most
// recently used first.
struct RateLimitLoadDTO {
    struct BucketStateDTO {
        std::string ip;
        std::optional<std::string> username;  // per-address buckets have none
        std::int64_t availableTokens = 0;
        std::int64_t capacity = 0;
        std::int64_t lastTouchedMs = 0;

        boost::json::value toJson() const;
    };

    bool enabled = true;
    std::vector<BucketStateDTO> ipBuckets;
    std::vector<BucketStateDTO> ipUserBuckets;

    // The snapshot's entries in its order; per-address entries lose any user name.
    static RateLimitLoadDTO from(const security::LoginRateLimitService::RateLimitSnapshot& snapshot);
    boost::json::value toJson() const;
};

}  // namespace orv::diagnostics
