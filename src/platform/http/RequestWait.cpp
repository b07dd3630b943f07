#include "platform/http/RequestWait.hpp"

namespace orv::platform {

RequestWait::RequestWait(std::shared_ptr<boost::beast::tcp_stream> stream)
    : stream_(std::move(stream)), timer_(stream_->get_executor()) {}

void RequestWait::begin(std::chrono::milliseconds limit) {
    until_ = Clock::now() + limit;
    // A timer that fires before the end looks again then.
    if (armed_ && armedFor_ <= until_) return;
    arm(until_);
}

void RequestWait::stop() {
    stopped_ = true;
    ++generation_;
    timer_.cancel();
}

void RequestWait::arm(Clock::time_point at) {
    armed_ = true;
    armedFor_ = at;
    const std::uint64_t generation = ++generation_;
    timer_.expires_at(at);
    timer_.async_wait([self = shared_from_this(), generation](boost::system::error_code) { self->onTimer(generation); });
}

void RequestWait::onTimer(std::uint64_t generation) {
    if (generation != generation_ || stopped_) return;
    armed_ = false;
    if (until_ == Clock::time_point::max()) return;  // a request is being served
    if (Clock::now() >= until_) {
        boost::system::error_code ignored;
        stream_->socket().cancel(ignored);
        return;
    }
    arm(until_);
}

}  // namespace orv::platform
