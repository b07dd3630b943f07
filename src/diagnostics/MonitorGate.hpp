#pragma once
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

#include "platform/clock/Clock.hpp"

namespace orv::diagnostics {

// One run of a monitor at a time, and none within the quiet time after the last one, however
// many callers ask: a caller that comes while a run is under way waits for its end (so that
// its answer still follows the run's lines) and runs nothing itself; one that comes within the
// quiet time after a run returns at once. Any thread may call.
class MonitorGate {
public:
    static constexpr std::chrono::milliseconds kQuietTime{1000};

    // The quiet time is read on the monotonic clock of `clock`.
    explicit MonitorGate(const platform::Clock& clock = platform::Clock::system(),
                         std::chrono::milliseconds quietTime = kQuietTime);

    // Runs `work` on the calling thread unless another run is under way or ended less than
    // the quiet time ago; true when it ran. A failure of `work` reaches this caller only, and
    // counts as a run.
    bool run(const std::function<void()>& work);

private:
    const platform::Clock& clock_;
    const std::chrono::milliseconds quietTime_;
    std::mutex mutex_;
    std::condition_variable ended_;
    bool running_ = false;
    std::optional<platform::Clock::SteadyTime> lastEnd_;
};

}  // namespace orv::diagnostics
