#pragma once
#include <atomic>
#include <cstdint>

namespace orv::security {

// A token bucket that starts full and refills in steps: `refillTokens` at every whole multiple of
// the refill period after its creation, never beyond its capacity. Lock-free (compare-and-swap on
// one word); times are wall-clock milliseconds passed in by the caller.
class TokenBucket {
public:
    struct Probe {
        bool consumed = false;
        std::int64_t waitNanos = 0;  // until the next refill moment, when nothing was consumed
    };

    // capacity, refillTokens and refillSeconds must be at least 1.
    TokenBucket(std::int64_t capacity, std::int64_t refillTokens, std::int64_t refillSeconds, std::int64_t createdMillis);

    Probe tryConsume(std::int64_t nowMillis);
    // Tokens it would hold now, refills due counted, without changing it.
    std::int64_t availableTokens(std::int64_t nowMillis) const;
    std::int64_t capacity() const { return capacity_; }

private:
    struct State {
        std::uint32_t refillsCounted;
        std::uint32_t tokens;
    };
    static std::uint64_t pack(State s) { return (static_cast<std::uint64_t>(s.refillsCounted) << 32) | s.tokens; }
    static State unpack(std::uint64_t v) { return {static_cast<std::uint32_t>(v >> 32), static_cast<std::uint32_t>(v)}; }
    std::uint32_t refillIndex(std::int64_t nowMillis) const;
    State refilled(State s, std::uint32_t index) const;

    const std::int64_t capacity_;
    const std::int64_t refillTokens_;
    const std::int64_t periodMillis_;
    const std::int64_t createdMillis_;
    std::atomic<std::uint64_t> state_;
};

}  // namespace orv::security
