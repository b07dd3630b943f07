/*
 * Provides a timed wait for coroutines, with all timers on one background thread. delay() starts
 * that thread on first use, arms a timer on the private io_context and posts the waiter back to
 * its own executor. The mutex orders thread start against shutdown, which is final.
 */
#include "provisioning/WifiScanExecutorService.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <memory>

#include "platform/log/Logger.hpp"
#include "platform/log/ThreadName.hpp"

namespace orv::provisioning {

namespace asio = boost::asio;

namespace {
const platform::Logger& log() {
    static const platform::Logger& l = platform::Logger::get("orv.provisioning.WifiScanExecutorService");
    return l;
}
}  // namespace

// The work guard keeps run() from returning while no timer is pending. Without it the thread would
// end after the first wait, and ensureThread() would still see it as joinable and start no other.
WifiScanExecutorService::WifiScanExecutorService() { work_.emplace(io_.get_executor()); }

WifiScanExecutorService::~WifiScanExecutorService() {
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        work_.reset();
        io_.stop();
    }
    // Not joinable if no wait ever started the thread, or if shutdown() already took it.
    if (thread_.joinable()) thread_.join();
}

void WifiScanExecutorService::ensureThread() {
    std::lock_guard lock(mutex_);
    if (stopped_) throw RejectedException("WifiScanExecutorService is shut down");
    if (thread_.joinable()) return;
    thread_ = std::thread([this] {
        platform::ThreadName::set("wifi-scan-wait");
        io_.run();
    });
}

asio::awaitable<void> WifiScanExecutorService::delay(std::int64_t ms) {
    ensureThread();
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this, ms](auto handler) {
            auto shared = std::make_shared<decltype(handler)>(std::move(handler));
            // A negative wait counts as 0. The timer is captured by its own completion handler,
            // which keeps it alive until it fires.
            auto timer = std::make_shared<asio::steady_timer>(io_, std::chrono::milliseconds(ms < 0 ? 0 : ms));
            // Runs on "wifi-scan-wait" and only hands the waiter back to its own executor.
            timer->async_wait([timer, shared](boost::system::error_code) {
                auto ex = asio::get_associated_executor(*shared);
                asio::post(ex, [shared]() mutable { (*shared)(); });
            });
        },
        asio::use_awaitable);
}

void WifiScanExecutorService::shutdown() {
    std::thread t;
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        log().info("Shutting down WifiScanExecutorService...");
        stopped_ = true;
        work_.reset();
        io_.stop();
        // Taking the thread out under the lock lets the join below run without holding the mutex.
        t.swap(thread_);
    }
    if (t.joinable()) t.join();
}

}  // namespace orv::provisioning
