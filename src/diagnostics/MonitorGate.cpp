#include "diagnostics/MonitorGate.hpp"

#include "platform/threads/DiagScope.hpp"

namespace orv::diagnostics {

MonitorGate::MonitorGate(SteadyClock clock, std::chrono::milliseconds quietTime)
    : clock_(std::move(clock)), quietTime_(quietTime) {}

std::chrono::steady_clock::time_point MonitorGate::now() const {
    return clock_ ? clock_() : std::chrono::steady_clock::now();
}

bool MonitorGate::run(const std::function<void()>& work) {
    {
        std::unique_lock lock(mutex_);
        if (running_) {
            const platform::DiagScope wait(platform::ThreadState::WAITING);
            ended_.wait(lock, [this] { return !running_; });
            return false;
        }
        if (lastEnd_ && now() - *lastEnd_ < quietTime_) return false;
        running_ = true;
    }
    struct End {
        MonitorGate& gate;
        ~End() {
            std::lock_guard lock(gate.mutex_);
            gate.running_ = false;
            gate.lastEnd_ = gate.now();
            gate.ended_.notify_all();
        }
    } end{*this};
    work();
    return true;
}

}  // namespace orv::diagnostics
