/*
 * Turns wall-clock readings into a count of elapsed refill periods, and keeps that count and the
 * token balance packed in one 64-bit word. Both queries work out the period index, unpack the word
 * and credit the refills not yet counted. tryConsume then publishes the result by
 * compare-and-swap, while availableTokens discards it. No timer is needed, because refills are
 * credited only when somebody asks.
 */
#include "security/TokenBucket.hpp"

#include <algorithm>
#include <limits>

namespace orv::security {

TokenBucket::TokenBucket(std::int64_t capacity, std::int64_t refillTokens, std::int64_t refillSeconds,
                         std::int64_t createdMillis)
    : capacity_(std::clamp<std::int64_t>(capacity, 1, std::numeric_limits<std::uint32_t>::max())),
      refillTokens_(std::max<std::int64_t>(refillTokens, 1)),
      periodMillis_(std::clamp<std::int64_t>(refillSeconds, 1, std::numeric_limits<std::int64_t>::max() / 1'000'000'000) *
                    1000),
      createdMillis_(createdMillis),
      state_(pack({0, static_cast<std::uint32_t>(capacity_)})) {}

std::uint32_t TokenBucket::refillIndex(std::int64_t nowMillis) const {
    if (nowMillis <= createdMillis_) return 0;  // a clock stepped back adds nothing
    // Created at 1000 with a period of 60000 ms, a reading of 130000 gives 129000 / 60000 = 2.
    const std::int64_t k = (nowMillis - createdMillis_) / periodMillis_;
    return static_cast<std::uint32_t>(std::min<std::int64_t>(k, std::numeric_limits<std::uint32_t>::max()));
}

TokenBucket::State TokenBucket::refilled(State s, std::uint32_t index) const {
    if (index <= s.refillsCounted) return s;
    // The early return keeps the unsigned subtraction from wrapping; 128 bits hold a 32-bit count
    // times a 64-bit refill size.
    const __int128 added = static_cast<__int128>(index - s.refillsCounted) * refillTokens_;
    const __int128 total = std::min<__int128>(static_cast<__int128>(s.tokens) + added, capacity_);
    return {index, static_cast<std::uint32_t>(total)};
}

TokenBucket::Probe TokenBucket::tryConsume(std::int64_t nowMillis) {
    const std::uint32_t index = refillIndex(nowMillis);
    std::uint64_t current = state_.load(std::memory_order_acquire);
    for (;;) {
        State s = refilled(unpack(current), index);
        if (s.tokens == 0) {
            // Publish the counted refills too, so the state never goes backwards.
            if (state_.compare_exchange_weak(current, pack(s), std::memory_order_acq_rel)) {
                const std::int64_t next = createdMillis_ + (static_cast<std::int64_t>(index) + 1) * periodMillis_;
                return {false, (next - nowMillis) * 1'000'000};
            }
            // The failed swap has loaded the newer word into `current`, so the refill is worked
            // out again from that.
            continue;
        }
        State after{s.refillsCounted, s.tokens - 1};
        if (state_.compare_exchange_weak(current, pack(after), std::memory_order_acq_rel)) return {true, 0};
    }
}

std::int64_t TokenBucket::availableTokens(std::int64_t nowMillis) const {
    return refilled(unpack(state_.load(std::memory_order_acquire)), refillIndex(nowMillis)).tokens;
}

}  // namespace orv::security
