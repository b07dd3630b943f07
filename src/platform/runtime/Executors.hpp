#pragma once
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/HandoffPool.hpp"

namespace orv::platform {

// The process's threads: event loops (one io_context and thread each), the worker pool for
// blocking operations, an internal blocking pool, the fork-join pool for parallel controller
// work, the password-check pool and the deadline timer thread. Owned by the application; stop() ends them without waiting
// for queued work.
class Executors {
public:
    struct Sizes {
        int eventLoops = 20;
        int workers = 16;
        int blocking = 30;
        int forkJoin = 0;  // 0: processors - 1, at least 1
        // Argon2id hashes and checks; as many as the login limiter lets run at once by default.
        int passwordChecks = 2;
    };
    Executors();
    explicit Executors(Sizes sizes);
    ~Executors();
    Executors(const Executors&) = delete;
    Executors& operator=(const Executors&) = delete;

    // Round-robin over the event loops.
    boost::asio::io_context& nextEventLoop();
    boost::asio::io_context& eventLoop(std::size_t i) { return *loops_[i % loops_.size()]; }
    std::size_t eventLoopCount() const { return loops_.size(); }
    boost::asio::thread_pool& workers() { return *workers_; }
    // The worker pool's side that takes requests handed over by the event loops: as many
    // threads again, which look for the next request briefly before they sleep.
    HandoffPool& requestWorkers() { return *requestWorkers_; }
    // Its threads start with the first call.
    boost::asio::thread_pool& blocking();
    // The shared fork-join pool; it keeps the figures the diagnostics report. Its threads start
    // with its first task.
    HandoffPool& forkJoin() { return *forkJoin_; }
    boost::asio::thread_pool& passwordChecks() { return *passwordChecks_; }
    // Replaces the password-check pool by one of n threads (at least 1). Only before any work
    // was handed to it: the size then stays until stop().
    void resizePasswordChecks(int n);
    int forkJoinParallelism() const { return forkJoinThreads_; }
    // One thread that only runs deadline timers: they never wait behind the event loops' work.
    // Handlers run here must be short and hand anything longer on.
    boost::asio::io_context& deadlines() { return *deadlines_; }

    void stop();

private:
    void attach(boost::asio::thread_pool& pool, int n, const std::string& prefix);

    std::vector<std::unique_ptr<boost::asio::io_context>> loops_;
    std::vector<std::thread> loopThreads_;
    std::unique_ptr<boost::asio::io_context> deadlines_;
    std::thread deadlineThread_;
    std::mutex poolThreadsMutex_;
    std::vector<std::thread> poolThreads_;
    int blockingThreads_ = 1;
    bool blockingStarted_ = false;  // under poolThreadsMutex_
    std::unique_ptr<boost::asio::thread_pool> workers_;
    std::unique_ptr<HandoffPool> requestWorkers_;
    std::unique_ptr<boost::asio::thread_pool> blocking_;
    std::unique_ptr<HandoffPool> forkJoin_;
    std::unique_ptr<boost::asio::thread_pool> passwordChecks_;
    std::vector<std::thread> passwordThreads_;
    int forkJoinThreads_ = 1;
    std::atomic<std::size_t> next_{0};
    std::atomic<bool> stopped_{false};
};

}  // namespace orv::platform
