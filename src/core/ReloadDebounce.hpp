#pragma once
#include <chrono>
#include <optional>

#include "platform/clock/Clock.hpp"

namespace orv::core {

// When the configuration watcher reloads: a fixed delay after the last change that concerns
// the file, however many come before it. Every decision takes the monotonic time it is made
// at. Owned by one thread.
class ReloadDebounce {
public:
    using Time = platform::Clock::SteadyTime;

    explicit ReloadDebounce(std::chrono::milliseconds delay) : delay_(delay) {}

    // A change seen at `now` moves the reload to `now` plus the delay. True when a reload was
    // already scheduled: that one is cancelled.
    bool changed(Time now);
    // How long to wait for events at `now`: `poll`, or less when the reload is due sooner.
    std::chrono::milliseconds waitAtMost(Time now, std::chrono::milliseconds poll) const;
    // Time left at `now` until the scheduled reload; zero when it is due or none is scheduled.
    std::chrono::milliseconds left(Time now) const;
    // True once when the scheduled reload is due at `now`; it is then no longer scheduled.
    bool takeDue(Time now);
    bool pending() const { return due_.has_value(); }

private:
    const std::chrono::milliseconds delay_;
    std::optional<Time> due_;
};

}  // namespace orv::core
