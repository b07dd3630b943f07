#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

namespace orv::platform {

// Bytes of buffered request bodies that may be held at once, shared by every connection. A
// request takes its share before it reads its body and gives it back when its handler is done;
// one that does not fit waits, in arrival order, and is never refused. A share larger than
// the whole budget is cut to it, so such a request runs alone instead of waiting forever.
// Any thread may take or give back; a waiter resumes on its own executor, which must run one
// handler at a time (an event loop).
class BodyBudget {
public:
    // Held bytes, given back on destruction.
    class Share {
    public:
        Share() = default;
        Share(Share&& other) noexcept;
        Share& operator=(Share&& other) noexcept;
        ~Share() { release(); }
        void release();
        std::uint64_t bytes() const { return bytes_; }

    private:
        friend class BodyBudget;
        Share(BodyBudget* owner, std::uint64_t bytes) : owner_(owner), bytes_(bytes) {}
        BodyBudget* owner_ = nullptr;
        std::uint64_t bytes_ = 0;
    };

    struct Figures {
        std::uint64_t heldBytes = 0;
        std::size_t waiting = 0;
    };

    explicit BodyBudget(std::uint64_t limit) : limit_(limit == 0 ? 1 : limit) {}
    BodyBudget(const BodyBudget&) = delete;
    BodyBudget& operator=(const BodyBudget&) = delete;

    // Completes once `bytes` are free for this caller and every earlier caller has its share.
    boost::asio::awaitable<Share> take(std::uint64_t bytes);
    // Resumes every waiter at once, whatever the budget holds, and lets later callers through:
    // the server is stopping and nobody must stay suspended.
    void openUp();
    Figures figures() const;
    std::uint64_t limit() const { return limit_; }

private:
    // A waiter sleeps on a timer of its own executor until the timer is set to the past.
    using Wake = std::shared_ptr<boost::asio::steady_timer>;
    struct Waiter {
        std::uint64_t bytes;
        Wake wake;
    };
    bool tryTake(std::uint64_t bytes);
    // Queues the waiter; false when room came meanwhile and the bytes are taken already.
    bool enqueue(std::uint64_t bytes, const Wake& wake);
    void give(std::uint64_t bytes);
    static void resume(const Wake& wake);

    const std::uint64_t limit_;
    mutable std::mutex mutex_;
    std::uint64_t held_ = 0;
    bool open_ = false;
    std::deque<Waiter> waiters_;
};

}  // namespace orv::platform
