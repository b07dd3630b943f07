/*
 * Supplies the process-wide clock on top of std::chrono. system() creates it on first use, which
 * the language makes thread-safe, and millis() goes through the virtual now(), so a substituted
 * clock drives it too.
 */
#include "platform/clock/Clock.hpp"

namespace orv::platform {

namespace {
class SystemClock final : public Clock {
public:
    WallTime now() const override { return std::chrono::system_clock::now(); }
    SteadyTime steadyNow() const override { return std::chrono::steady_clock::now(); }
};
}  // namespace

std::int64_t Clock::millis() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(now().time_since_epoch()).count();
}

const Clock& Clock::system() {
    static const SystemClock clock;
    return clock;
}

}  // namespace orv::platform
