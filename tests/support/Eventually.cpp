/*
 * Polls a condition against a monotonic deadline and measures spans in whole milliseconds.
 */
#include "support/Eventually.hpp"

#include <thread>

namespace orv::test {

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One more check after the deadline: a condition met during the last sleep still counts, and a
    // zero limit still asks once.
    return condition();
}

std::int64_t msBetween(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
}

}  // namespace orv::test
