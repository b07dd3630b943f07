#pragma once
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock/Clock.hpp"

namespace orv::platform {

// Periodic jobs. The scheduler thread checks at the next whole second after start() and then
// every second; a job due at a check runs on the worker pool, never on the scheduler thread.
// Every job runs once at the first check, then each period after it; a run starts when due even
// while the previous run of the same job is still going.
class Scheduler {
public:
    // The wall clock places the first check on a whole second, the monotonic clock spaces the
    // checks. A clock that is moved by hand must be followed by wake() after each move.
    explicit Scheduler(boost::asio::thread_pool& workers, const Clock& clock = Clock::system());
    ~Scheduler();

    void every(std::string name, std::chrono::seconds period, std::function<void()> job);
    void start();
    void stop();
    // Makes the scheduler thread read its clock again.
    void wake();

private:
    struct Job;
    void loop();
    void runDue(std::chrono::steady_clock::time_point checkTime);
    boost::asio::thread_pool& workers_;
    const Clock& clock_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::shared_ptr<Job>> jobs_;
    std::thread thread_;
    std::chrono::steady_clock::time_point nextCheck_{};
    bool running_ = false;
    bool stopping_ = false;
};

}  // namespace orv::platform
