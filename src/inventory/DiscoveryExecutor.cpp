/*
 * Passes jobs from submitting threads to one worker through queue_, with mutex_ guarding the
 * queue, the stop flag and the abandon action of the job in progress. Abandon actions run on the
 * thread that calls stop(), outside the lock.
 */
#include "inventory/DiscoveryExecutor.hpp"

#include "platform/log/Logger.hpp"
#include "platform/log/ThreadName.hpp"

namespace orv::inventory {

namespace {
const platform::Logger& log() {
    static const platform::Logger& l = platform::Logger::get("orv.inventory.DiscoveryExecutor");
    return l;
}
}  // namespace

DiscoveryExecutor::~DiscoveryExecutor() {
    stop();
    // After stop(), submit() returns before touching thread_, so it can be read here without the
    // lock. It is not joinable if no job ever came.
    if (thread_.joinable()) thread_.join();
}

bool DiscoveryExecutor::submit(Job run, Job abandon) {
    std::lock_guard lock(mutex_);
    if (stopped_) return false;
    queue_.push_back(Entry{std::move(run), std::move(abandon)});
    if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
    wake_.notify_one();
    return true;
}

void DiscoveryExecutor::stop() {
    std::deque<Entry> dropped;
    Job running;
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        stopped_ = true;
        dropped.swap(queue_);
        running = runningAbandon_;
    }
    wake_.notify_all();
    if (running) running();
    for (auto& e : dropped)
        if (e.abandon) e.abandon();
}

bool DiscoveryExecutor::isStopped() const {
    std::lock_guard lock(mutex_);
    return stopped_;
}

void DiscoveryExecutor::loop() {
    platform::ThreadName::set(threadName_);
    for (;;) {
        Entry e;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopped_ || !queue_.empty(); });
            if (stopped_) return;
            e = std::move(queue_.front());
            queue_.pop_front();
            // Copied, not moved, so stop() can call it while run() is in progress; an abandon
            // action must therefore tolerate running beside its job or just after it.
            runningAbandon_ = e.abandon;
        }
        try {
            e.run();
        } catch (const std::exception& ex) {
            log().errorEx(ex, "Discovery job failed");
        }
        std::lock_guard lock(mutex_);
        runningAbandon_ = nullptr;
    }
}

}  // namespace orv::inventory
