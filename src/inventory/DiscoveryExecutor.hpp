#pragma once
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace orv::inventory {

// One background thread running submitted jobs one after another, in arrival order, from an
// unbounded queue. The thread starts with the first job. stop() takes no new jobs and calls
// the abandon action of every job not yet finished (queued ones and the running one) at once;
// the running job still runs to its end, and the destructor waits for it.
class DiscoveryExecutor {
public:
    using Job = std::function<void()>;

    explicit DiscoveryExecutor(std::string threadName) : threadName_(std::move(threadName)) {}
    ~DiscoveryExecutor();
    DiscoveryExecutor(const DiscoveryExecutor&) = delete;
    DiscoveryExecutor& operator=(const DiscoveryExecutor&) = delete;

    // False (and nothing is kept) once stopped.
    bool submit(Job run, Job abandon);
    void stop();
    bool isStopped() const;

private:
    struct Entry {
        Job run;
        Job abandon;
    };
    void loop();

    std::string threadName_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Entry> queue_;
    Job runningAbandon_;
    bool stopped_ = false;
    std::thread thread_;
};

}  // namespace orv::inventory
