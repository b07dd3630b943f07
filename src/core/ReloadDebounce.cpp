/*
 * Keeps a single due time that each change pushes back and takeDue clears; an empty due_ means
 * nothing is scheduled.
 */
#include "core/ReloadDebounce.hpp"

#include <algorithm>

namespace orv::core {

using std::chrono::milliseconds;

bool ReloadDebounce::changed(Time now) {
    const bool cancelled = pending();
    due_ = now + delay_;
    return cancelled;
}

milliseconds ReloadDebounce::left(Time now) const {
    if (!due_) return milliseconds(0);
    // An overdue reload gives zero, so waitAtMost does not return a negative wait for it.
    return std::max(std::chrono::duration_cast<milliseconds>(*due_ - now), milliseconds(0));
}

milliseconds ReloadDebounce::waitAtMost(Time now, milliseconds poll) const {
    return due_ ? std::min(left(now), poll) : poll;
}

bool ReloadDebounce::takeDue(Time now) {
    if (!due_ || now < *due_) return false;
    due_.reset();
    return true;
}

}  // namespace orv::core
