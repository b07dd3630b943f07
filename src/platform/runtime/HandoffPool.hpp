#pragma once
#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orv::platform {

class ThreadRecord;

// A pool for short hand-overs from the event loops: a thread that runs out of work keeps
// looking for the next item for a few tens of microseconds before it sleeps, so that under
// load a hand-over costs a queue push instead of a thread wake-up. Usable wherever Asio takes
// an executor (co_spawn, post). stop() ends the threads without running what is queued.
class HandoffPool : public boost::asio::execution_context {
public:
    class executor_type {
    public:
        explicit executor_type(HandoffPool& pool) noexcept : pool_(&pool) {}
        boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept { return *pool_; }
        static constexpr boost::asio::execution::blocking_t query(boost::asio::execution::blocking_t) noexcept {
            return boost::asio::execution::blocking.never;
        }
        executor_type require(boost::asio::execution::blocking_t::never_t) const noexcept { return *this; }
        template <class F>
        void execute(F f) const {
            pool_->push(std::make_unique<Item<F>>(std::move(f)));
        }
        bool operator==(const executor_type& other) const noexcept { return pool_ == other.pool_; }
        bool operator!=(const executor_type& other) const noexcept { return pool_ != other.pool_; }

    private:
        HandoffPool* pool_;
    };

    // When the threads start: with the pool, or with the first task handed to it (a pool that
    // is never used then costs no thread).
    enum class Start { AtOnce, AtFirstTask };

    HandoffPool(int threads, std::string namePrefix, int firstIndex = 0,
                std::chrono::microseconds spin = std::chrono::microseconds(50), Start start = Start::AtOnce);
    ~HandoffPool();
    HandoffPool(const HandoffPool&) = delete;
    HandoffPool& operator=(const HandoffPool&) = delete;

    executor_type get_executor() noexcept { return executor_type(*this); }
    void stop();

    // Figures for the diagnostics, each read on its own while the pool works: threads started
    // and not ended, threads running a task, those of them not inside an instrumented wait,
    // tasks queued that no thread has taken yet.
    int aliveCount() const { return alive_.load(std::memory_order_relaxed); }
    int activeCount() const { return active_.load(std::memory_order_relaxed); }
    int runningCount() const;
    int queuedCount() const { return static_cast<int>(queued_.load(std::memory_order_relaxed)); }

private:
    struct Task {
        virtual ~Task() = default;
        virtual void run() = 0;
    };
    template <class F>
    struct Item final : Task {
        explicit Item(F&& fn) : f(std::move(fn)) {}
        void run() override { f(); }
        F f;
    };

    void push(std::unique_ptr<Task> task);
    // Under mutex_.
    void startThreads();
    std::unique_ptr<Task> take();
    struct Worker {
        std::atomic<bool> busy{false};
        std::atomic<ThreadRecord*> record{nullptr};
    };
    void work(Worker& self);

    const std::chrono::microseconds spin_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::unique_ptr<Task>> queue_;
    std::atomic<std::size_t> queued_{0};
    std::atomic<int> spinning_{0};
    int sleeping_ = 0;  // under mutex_
    std::atomic<bool> stopped_{false};
    std::atomic<int> alive_{0};
    std::atomic<int> active_{0};
    std::unique_ptr<Worker[]> workers_;
    int workerCount_ = 0;
    const std::string namePrefix_;
    const int firstIndex_;
    bool started_ = false;  // under mutex_
    std::vector<std::thread> threads_;
};

}  // namespace orv::platform
