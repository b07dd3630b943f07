#include "platform/runtime/Scheduler.hpp"

#include <boost/asio/post.hpp>

#include "platform/log/Logger.hpp"
#include "platform/log/ThreadName.hpp"

namespace orv::platform {

struct Scheduler::Job {
    std::string name;
    std::chrono::seconds period;
    std::function<void()> fn;
    std::chrono::steady_clock::time_point nextDue{};
    bool firstDone = false;
};

Scheduler::Scheduler(boost::asio::thread_pool& workers) : workers_(workers) {}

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

void Scheduler::loop() {
    ThreadName::set("scheduler");
    static const Logger& log = Logger::get("io.scheduler");
    // First check at the next whole second of the wall clock, then every second.
    auto now = std::chrono::system_clock::now();
    auto nextWall = std::chrono::ceil<std::chrono::seconds>(now);
    auto next = std::chrono::steady_clock::now() + (nextWall - now);
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (cv_.wait_until(lock, next, [this] { return stopping_; })) break;
        const auto checkTime = std::chrono::steady_clock::now();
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
        next += std::chrono::seconds(1);
        if (next < checkTime) next = checkTime + std::chrono::seconds(1);
    }
}

}  // namespace orv::platform
