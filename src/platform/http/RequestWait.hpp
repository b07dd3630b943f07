#pragma once
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <chrono>
#include <cstdint>
#include <memory>

namespace orv::platform {

// Times a connection's wait for its next request with one timer for the whole connection. The
// timer is re-armed only when it fires, not once per request: a kept-alive connection that is
// busy costs no timer work per request. A wait that runs out cancels the read that waits.
class RequestWait : public std::enable_shared_from_this<RequestWait> {
public:
    using Clock = std::chrono::steady_clock;

    explicit RequestWait(std::shared_ptr<boost::beast::tcp_stream> stream);

    // A wait of at most `limit` starts now.
    void begin(std::chrono::milliseconds limit);
    // A request came: no wait is timed until the next begin().
    void end() { until_ = Clock::time_point::max(); }
    // The connection is over; the timer lets go of it.
    void stop();

private:
    void arm(Clock::time_point at);
    void onTimer(std::uint64_t generation);

    std::shared_ptr<boost::beast::tcp_stream> stream_;
    boost::asio::steady_timer timer_;
    Clock::time_point until_ = Clock::time_point::max();  // end of the wait under way
    Clock::time_point armedFor_ = Clock::time_point::max();  // max: not armed
    std::uint64_t generation_ = 0;  // a handler of an earlier one does nothing
};

}  // namespace orv::platform
