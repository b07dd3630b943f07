#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/log/LogRecord.hpp"

namespace orv::platform {

// A bounded queue of records and the thread of its own that writes them to a sink in batches.
// While records come the writer takes the queue every few milliseconds without being woken for
// each; when they stop it parks. A producer that finds the queue full waits for room: records
// are never dropped while the writer runs. Records keep the order in which they were pushed.
class QueuedWriter {
public:
    // Writes one batch in order and flushes; runs on the writer thread, without the queue's lock.
    using WriteBatch = std::function<void(const std::vector<SharedLogRecord>&)>;
    // Runs once after the last batch: on the writer thread, or in stop() when none ever ran.
    using Finish = std::function<void()>;

    QueuedWriter(std::string threadName, std::size_t capacity, WriteBatch write, Finish finish);
    ~QueuedWriter();
    QueuedWriter(const QueuedWriter&) = delete;
    QueuedWriter& operator=(const QueuedWriter&) = delete;

    // Starts the writer thread unless it runs or has stopped.
    void start();
    // Queues the record, starting the writer first when it has not run yet; false, without
    // queuing (the record stays the caller's), once stop() has begun.
    bool push(SharedLogRecord&& record);
    // Returns once every record pushed before the call is written, or the writer has stopped.
    void flush();
    // Writes what is queued, then stops the writer thread. Safe to call more than once.
    void stop();
    // Returns once the writer has written its last batch and finished.
    void waitStopped();

    std::size_t capacity() const { return capacity_; }

    // Forking while the writer holds the lock would leave it locked in the child for good: the
    // forking thread takes the lock before fork() and releases it after, in both processes.
    void lockForFork() { mutex_.lock(); }
    void unlockAfterFork() { mutex_.unlock(); }
    // In a forked child, under the lock taken for the fork: only the forking thread lives on,
    // so there is no writer; the queued records are the parent's to write. Counts as stopped.
    void abandonInChild();

private:
    enum class State { Idle, Running, Stopping, Stopped };
    static constexpr std::chrono::milliseconds kPollInterval{2};
    static constexpr int kQuietPolls = 50;

    void startLocked();
    void run();

    const std::string threadName_;
    const std::size_t capacity_;
    const WriteBatch write_;
    const Finish finish_;
    std::mutex stopMutex_;
    std::mutex mutex_;
    std::condition_variable notEmpty_;
    std::condition_variable notFull_;
    std::condition_variable written_;
    std::vector<SharedLogRecord> queue_;
    std::uint64_t enqueued_ = 0;
    std::uint64_t done_ = 0;
    State state_ = State::Idle;
    bool writerParked_ = true;  // until the writer first looks at the queue
    std::thread writer_;
};

}  // namespace orv::platform
