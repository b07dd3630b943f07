#include "platform/log/AsyncHandler.hpp"

#include <vector>

#include "platform/log/LogFormatter.hpp"
#include "platform/log/ThreadName.hpp"

namespace orv::platform {

AsyncHandler::AsyncHandler(std::unique_ptr<RotatingFileSink> sink, std::size_t capacity)
    : sink_(std::move(sink)), capacity_(capacity == 0 ? 1 : capacity) {
    writer_ = std::thread([this] { run(); });
}

AsyncHandler::~AsyncHandler() { close(); }

void AsyncHandler::publish(SharedLogRecord record) {
    if (!record) return;
    std::unique_lock lock(mutex_);
    notFull_.wait(lock, [this] { return queue_.size() < capacity_ || stopping_; });
    if (stopping_) return;
    queue_.push_back(std::move(record));
    ++enqueued_;
    // A writer that is not parked looks again within a poll interval by itself; waking it for
    // every line would cost the producer a system call each time.
    if (writerParked_ || queue_.size() * 2 >= capacity_) notEmpty_.notify_one();
}

void AsyncHandler::flush() {
    std::unique_lock lock(mutex_);
    const std::uint64_t target = enqueued_;
    if (done_ < target) notEmpty_.notify_one();
    written_.wait(lock, [this, target] { return done_ >= target || closed_; });
}

void AsyncHandler::close() {
    std::lock_guard closeLock(closeMutex_);
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        notEmpty_.notify_all();
        notFull_.notify_all();
    }
    if (writer_.joinable() && writer_.get_id() != std::this_thread::get_id()) writer_.join();
    std::lock_guard lock(mutex_);
    closed_ = true;
    written_.notify_all();
}

void AsyncHandler::run() {
    ThreadName::set("log-writer");
    std::vector<SharedLogRecord> batch;
    std::unique_lock lock(mutex_);
    int quietPolls = 0;
    while (true) {
        if (queue_.empty()) {
            if (stopping_) break;
            // While lines keep coming the writer collects them every poll interval; after a quiet
            // while it parks and the next line wakes it.
            if (quietPolls < kQuietPolls) {
                ++quietPolls;
                writerParked_ = false;
                notEmpty_.wait_for(lock, kPollInterval);
            } else {
                writerParked_ = true;
                notEmpty_.wait(lock, [this] { return !queue_.empty() || stopping_; });
                writerParked_ = false;
            }
            continue;
        }
        quietPolls = 0;
        batch.clear();
        while (!queue_.empty()) {
            batch.push_back(std::move(queue_.front()));
            queue_.pop_front();
        }
        notFull_.notify_all();
        lock.unlock();
        for (const auto& record : batch) sink_->write(LogFormatter::formatFileLine(*record));
        const std::size_t n = batch.size();
        batch.clear();  // the records go back while the lock is free
        sink_->flush();
        lock.lock();
        done_ += n;
        written_.notify_all();
    }
    lock.unlock();
    sink_->flush();
    sink_->close();
}

}  // namespace orv::platform
