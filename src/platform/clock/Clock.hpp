#pragma once
#include <chrono>
#include <cstdint>

namespace orv::platform {

// Where the bridge reads the time: the wall clock for what is shown, stored or placed on the
// calendar, the monotonic clock for intervals. Owners of timers take one by reference and make
// their decisions from the time they read, so that tests can move the time by hand.
class Clock {
public:
    using WallTime = std::chrono::system_clock::time_point;
    using SteadyTime = std::chrono::steady_clock::time_point;

    virtual ~Clock() = default;
    virtual WallTime now() const = 0;
    virtual SteadyTime steadyNow() const = 0;
    // The wall clock in milliseconds since the epoch.
    std::int64_t millis() const;

    // The system's clocks; lives as long as the process.
    static const Clock& system();
};

}  // namespace orv::platform
