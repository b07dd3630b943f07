#include "platform/log/QueuedWriter.hpp"

#include <memory>

#include "platform/log/ThreadName.hpp"

namespace orv::platform {

QueuedWriter::QueuedWriter(std::string threadName, std::size_t capacity, WriteBatch write, Finish finish)
    : threadName_(std::move(threadName)),
      capacity_(capacity == 0 ? 1 : capacity),
      write_(std::move(write)),
      finish_(std::move(finish)) {}

QueuedWriter::~QueuedWriter() { stop(); }

void QueuedWriter::start() {
    std::lock_guard lock(mutex_);
    startLocked();
}

void QueuedWriter::startLocked() {
    if (state_ != State::Idle) return;
    state_ = State::Running;
    writer_ = std::thread([this] { run(); });
}

bool QueuedWriter::push(SharedLogRecord&& record) {
    std::unique_lock lock(mutex_);
    startLocked();
    notFull_.wait(lock, [this] { return queue_.size() < capacity_ || state_ != State::Running; });
    if (state_ != State::Running) return false;
    queue_.push_back(std::move(record));
    ++enqueued_;
    // A writer that is not parked looks again within a poll interval by itself; waking it for
    // every record would cost the producer a system call each time.
    if (writerParked_ || queue_.size() * 2 >= capacity_) notEmpty_.notify_one();
    return true;
}

void QueuedWriter::flush() {
    std::unique_lock lock(mutex_);
    const std::uint64_t target = enqueued_;
    if (done_ < target) notEmpty_.notify_one();
    written_.wait(lock, [this, target] { return done_ >= target || state_ == State::Stopped; });
}

void QueuedWriter::stop() {
    std::lock_guard stopLock(stopMutex_);
    {
        std::unique_lock lock(mutex_);
        if (state_ == State::Stopped) return;
        if (state_ == State::Idle) {
            state_ = State::Stopped;
            lock.unlock();
            finish_();
            written_.notify_all();
            return;
        }
        state_ = State::Stopping;
        notEmpty_.notify_all();
        notFull_.notify_all();
    }
    if (writer_.get_id() != std::this_thread::get_id()) writer_.join();
    else writer_.detach();
}

void QueuedWriter::waitStopped() {
    std::unique_lock lock(mutex_);
    written_.wait(lock, [this] { return state_ == State::Stopped; });
}

void QueuedWriter::abandonInChild() {
    if (writer_.joinable()) writer_.detach();
    queue_.clear();
    done_ = enqueued_;
    // What the other threads held or waited on starts afresh.
    std::construct_at(&stopMutex_);
    std::construct_at(&notEmpty_);
    std::construct_at(&notFull_);
    std::construct_at(&written_);
    state_ = State::Stopped;
}

void QueuedWriter::run() {
    ThreadName::set(threadName_);
    std::vector<SharedLogRecord> batch;
    std::unique_lock lock(mutex_);
    int quietPolls = 0;
    while (true) {
        if (queue_.empty()) {
            if (state_ != State::Running) break;  // stopping and nothing left
            // While records keep coming they are collected every poll interval; after a quiet
            // while the writer parks and the next record wakes it.
            if (quietPolls < kQuietPolls) {
                ++quietPolls;
                writerParked_ = false;
                notEmpty_.wait_for(lock, kPollInterval);
            } else {
                writerParked_ = true;
                notEmpty_.wait(lock, [this] { return !queue_.empty() || state_ != State::Running; });
                writerParked_ = false;
            }
            continue;
        }
        quietPolls = 0;
        batch.swap(queue_);
        notFull_.notify_all();
        lock.unlock();
        write_(batch);
        const std::size_t n = batch.size();
        batch.clear();  // the records go back while the lock is free
        lock.lock();
        done_ += n;
        written_.notify_all();
    }
    lock.unlock();
    finish_();
    lock.lock();
    state_ = State::Stopped;
    written_.notify_all();
}

}  // namespace orv::platform
