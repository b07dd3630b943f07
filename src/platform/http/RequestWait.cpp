/*
 * Cancels a connection's read when no request arrives in time. begin moves the deadline, and a
 * timer that fires early re-arms for the deadline then in force. Nothing here locks, so calls must
 * not overlap.
 */
#include "platform/http/RequestWait.hpp"

namespace orv::platform {

RequestWait::RequestWait(std::shared_ptr<boost::beast::tcp_stream> stream)
    : stream_(std::move(stream)), timer_(stream_->get_executor()) {}

// With 5 s begun at 0 and 65 s begun at 2, the timer fires at 5 and re-arms for 67.
void RequestWait::begin(std::chrono::milliseconds limit) {
    until_ = Clock::now() + limit;
    // A timer that fires before the end looks again then.
    if (armedFor_ <= until_) return;
    arm(until_);
}

void RequestWait::stop() {
    ++generation_;
    armedFor_ = Clock::time_point::min();  // never armed again
    timer_.cancel();
}

void RequestWait::arm(Clock::time_point at) {
    armedFor_ = at;
    const std::uint64_t generation = ++generation_;
    timer_.expires_at(at);
    timer_.async_wait([self = shared_from_this(), generation](boost::system::error_code) { self->onTimer(generation); });
}

void RequestWait::onTimer(std::uint64_t generation) {
    // A cancelled or replaced wait still runs its handler; the old number stops it.
    if (generation != generation_) return;
    armedFor_ = Clock::time_point::max();
    if (until_ == Clock::time_point::max()) return;  // a request is being served
    if (Clock::now() >= until_) {
        boost::system::error_code ignored;
        stream_->socket().cancel(ignored);
        return;
    }
    arm(until_);
}

}  // namespace orv::platform
