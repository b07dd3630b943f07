#include "platform/runtime/Scheduler.hpp"

#include <boost/asio/post.hpp>

#include "platform/log/Logger.hpp"
#include "platform/log/ThreadName.hpp"
#include "platform/threads/DiagScope.hpp"

namespace orv::platform {

struct Scheduler::Job {
    std::string name;
    std::chrono::seconds period;
    std::function<void()> fn;
    std::chrono::steady_clock::time_point nextDue{};
    bool firstDone = false;
};

Scheduler::Scheduler(boost::asio::thread_pool& workers, const Clock& clock) : workers_(workers), clock_(clock) {}

Scheduler::~Scheduler() { stop(); }

void Scheduler::every(std::string name, std::chrono::seconds period, std::function<void()> job) {
    auto j = std::make_shared<Job>();
    j->name = std::move(name);
    j->period = period;
    j->fn = std::move(job);
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(j));
}

void Scheduler::start() {
    std::lock_guard lock(mutex_);
    if (running_) return;
    running_ = true;
    stopping_ = false;
    // First check at the next whole second of the wall clock, then every second.
    const auto wall = clock_.now();
    nextCheck_ = clock_.steadyNow() + (std::chrono::ceil<std::chrono::seconds>(wall) - wall);
    thread_ = std::thread([this] { loop(); });
}

void Scheduler::stop() {
    {
        std::lock_guard lock(mutex_);
        if (!running_) return;
        stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mutex_);
    running_ = false;
}

void Scheduler::wake() {
    // Taken so that a wake cannot fall between the thread's look at the clock and its wait.
    std::lock_guard lock(mutex_);
    cv_.notify_all();
}

void Scheduler::loop() {
    ThreadName::set("scheduler");
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        const auto now = clock_.steadyNow();
        if (now < nextCheck_) {
            // Ends early on stop() or wake(); the clock is read again either way.
            const DiagScope waiting(ThreadState::TIMED_WAITING);
            cv_.wait_for(lock, nextCheck_ - now);
            continue;
        }
        runDue(now);
        nextCheck_ += std::chrono::seconds(1);
        if (nextCheck_ < now) nextCheck_ = now + std::chrono::seconds(1);
    }
}

void Scheduler::runDue(std::chrono::steady_clock::time_point checkTime) {
    static const Logger& log = Logger::get("io.scheduler");
    for (auto& j : jobs_) {
        if (j->firstDone && checkTime < j->nextDue) continue;
        j->firstDone = true;
        j->nextDue = checkTime + j->period;
        // A due run starts even while the previous one is still going.
        boost::asio::post(workers_, [j] {
            try {
                j->fn();
            } catch (const std::exception& e) {
                log.errorEx(e, "Scheduled job {} failed", j->name);
            }
        });
    }
}

}  // namespace orv::platform
