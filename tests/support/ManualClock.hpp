#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>

#include "platform/clock/Clock.hpp"

namespace orv::test {

// A clock the test moves by hand: a wall clock and a monotonic clock that advance together.
// Safe to read from any thread.
class ManualClock final : public platform::Clock {
public:
    explicit ManualClock(std::chrono::system_clock::time_point start =
                             std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'000)));

    WallTime now() const override;
    SteadyTime steadyNow() const override;

    void advance(std::chrono::milliseconds d);
    // Sets the wall clock; the monotonic clock is left alone.
    void set(std::chrono::system_clock::time_point t);

private:
    std::atomic<std::int64_t> wallMillis_;
    std::atomic<std::int64_t> steadyMillis_{0};
};

// A local date and time (of the time zone in force) as a time point.
std::chrono::system_clock::time_point localTime(int y, int mo, int d, int h, int mi, int s, int ms = 0);

}  // namespace orv::test
