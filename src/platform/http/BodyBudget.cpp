/*
 * Shares out a fixed number of bytes among coroutines, queueing those that do not fit. take()
 * first tries for the bytes directly, then queues with a timer that never expires by itself;
 * give() and openUp() count a waiter's bytes before waking it, so a resumed take() only wraps them
 * in a Share. One mutex guards the count, the queue and the open flag.
 */
#include "platform/http/BodyBudget.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <utility>
#include <vector>

namespace orv::platform {

namespace asio = boost::asio;

BodyBudget::Share::Share(Share&& other) noexcept : owner_(other.owner_), bytes_(other.bytes_) {
    // Emptying the source keeps the same bytes from being given back twice.
    other.owner_ = nullptr;
    other.bytes_ = 0;
}

BodyBudget::Share& BodyBudget::Share::operator=(Share&& other) noexcept {
    if (this != &other) {
        release();
        owner_ = std::exchange(other.owner_, nullptr);
        bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
}

void BodyBudget::Share::release() {
    if (!owner_) return;
    owner_->give(bytes_);
    owner_ = nullptr;
    bytes_ = 0;
}

asio::awaitable<BodyBudget::Share> BodyBudget::take(std::uint64_t bytes) {
    // With a limit of 100, a request for 250 becomes one for 100 and gets its turn only once
    // nothing is held.
    bytes = std::min(bytes, limit_);
    if (!tryTake(bytes)) {
        const auto executor = co_await asio::this_coro::executor;
        auto wake = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
        // The wake-up arrives as an error code when the expiry is changed, and as_tuple keeps that
        // from being thrown.
        if (enqueue(bytes, wake)) co_await wake->async_wait(asio::as_tuple(asio::use_awaitable));
    }
    co_return Share(this, bytes);
}

bool BodyBudget::tryTake(std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    // Nobody overtakes a waiter, so a large body is not starved by a stream of small ones.
    if (!open_ && (!waiters_.empty() || held_ + bytes > limit_)) return false;
    held_ += bytes;
    return true;
}

bool BodyBudget::enqueue(std::uint64_t bytes, const Wake& wake) {
    std::lock_guard lock(mutex_);
    // Checked again because bytes may have come back between tryTake() and this lock; queueing
    // regardless could leave the caller asleep with nobody left to wake it.
    if (open_ || (waiters_.empty() && held_ + bytes <= limit_)) {
        held_ += bytes;
        return false;
    }
    waiters_.push_back(Waiter{bytes, wake});
    return true;
}

void BodyBudget::give(std::uint64_t bytes) {
    std::vector<Wake> ready;
    {
        std::lock_guard lock(mutex_);
        held_ -= std::min(bytes, held_);
        // With a limit of 100, 90 held and waiters for 40 and 20, giving back 50 leaves 40, then
        // admits both and ends at 100.
        while (!waiters_.empty() && held_ + waiters_.front().bytes <= limit_) {
            held_ += waiters_.front().bytes;
            ready.push_back(std::move(waiters_.front().wake));
            waiters_.pop_front();
        }
    }
    for (const auto& wake : ready) resume(wake);
}

void BodyBudget::openUp() {
    std::vector<Wake> ready;
    {
        std::lock_guard lock(mutex_);
        open_ = true;
        for (auto& w : waiters_) {
            // This may lift the count above the limit, which no longer holds anyone back once the
            // budget is open.
            held_ += w.bytes;
            ready.push_back(std::move(w.wake));
        }
        waiters_.clear();
    }
    for (const auto& wake : ready) resume(wake);
}

void BodyBudget::resume(const Wake& wake) {
    // On the timer's own executor; a time in the past also ends a wait that has not begun yet.
    asio::post(wake->get_executor(), [wake] { wake->expires_at(asio::steady_timer::time_point::min()); });
}

BodyBudget::Figures BodyBudget::figures() const {
    std::lock_guard lock(mutex_);
    return Figures{held_, waiters_.size()};
}

}  // namespace orv::platform
