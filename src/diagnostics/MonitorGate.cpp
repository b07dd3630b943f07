/*
 * Lets one caller run the work while others wait for it to end, with a mutex guarding the flag and
 * the end time but released during the work itself.
 */
#include "diagnostics/MonitorGate.hpp"

#include "platform/threads/DiagScope.hpp"

namespace orv::diagnostics {

MonitorGate::MonitorGate(const platform::Clock& clock, std::chrono::milliseconds quietTime)
    : clock_(clock), quietTime_(quietTime) {}

bool MonitorGate::run(const std::function<void()>& work) {
    {
        std::unique_lock lock(mutex_);
        if (running_) {
            const platform::DiagScope wait(platform::ThreadState::WAITING);
            ended_.wait(lock, [this] { return !running_; });
            return false;
        }
        // With a quiet time of 1000 ms, a call 999 ms after the last end is refused and one at
        // 1000 ms runs.
        if (lastEnd_ && clock_.steadyNow() - *lastEnd_ < quietTime_) return false;
        running_ = true;
    }
    // Ending the run in a destructor wakes the waiters even when `work` throws.
    struct End {
        MonitorGate& gate;
        ~End() {
            std::lock_guard lock(gate.mutex_);
            gate.running_ = false;
            gate.lastEnd_ = gate.clock_.steadyNow();
            gate.ended_.notify_all();
        }
    } end{*this};
    work();
    return true;
}

}  // namespace orv::diagnostics
