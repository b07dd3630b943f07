#include "platform/log/ConsoleHandler.hpp"

#include <pthread.h>

#include <algorithm>
#include <memory>

#include "platform/log/JournalStream.hpp"
#include "platform/log/LogFormatter.hpp"
#include "platform/log/ThreadName.hpp"

namespace orv::platform {

namespace {

// Every live handler, for the fork handlers.
struct Registry {
    std::mutex mutex;
    std::vector<ConsoleHandler*> handlers;
};

Registry& registry() {
    static Registry* r = new Registry();  // never destroyed: handlers may outlive static objects
    return *r;
}

void writeOut(std::FILE* out, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), out);
    std::fflush(out);
}

}  // namespace

ConsoleHandler::ConsoleHandler(std::FILE* out, std::size_t capacity, bool journalPriorities)
    : out_(out), capacity_(capacity == 0 ? 1 : capacity), journalPriorities_(journalPriorities) {
    static std::once_flag atfork;
    std::call_once(atfork, [] { ::pthread_atfork(&beforeFork, &afterForkInParent, &afterForkInChild); });
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.handlers.push_back(this);
}

ConsoleHandler::~ConsoleHandler() {
    close();
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    std::erase(r.handlers, this);
}

// Forking while the writer holds the lock would leave it locked in the child for good: the
// fork waits until every handler's lock is free and holds them across.
void ConsoleHandler::beforeFork() {
    auto& r = registry();
    r.mutex.lock();
    for (auto* h : r.handlers) h->mutex_.lock();
}

void ConsoleHandler::afterForkInParent() {
    auto& r = registry();
    for (auto* h : r.handlers) h->mutex_.unlock();
    r.mutex.unlock();
}

void ConsoleHandler::afterForkInChild() {
    auto& r = registry();
    for (auto* h : r.handlers) {
        h->adoptAfterFork();
        h->mutex_.unlock();
    }
    r.mutex.unlock();
}

void ConsoleHandler::adoptAfterFork() {
    // Only the forking thread lives on in the child: the writer thread is gone, and its lines
    // are the parent's to write. What the other threads held or waited on starts afresh.
    if (writer_.joinable()) writer_.detach();
    queue_.clear();
    done_ = enqueued_;
    std::construct_at(&closeMutex_);
    std::construct_at(&notEmpty_);
    std::construct_at(&notFull_);
    std::construct_at(&written_);
    mode_ = Mode::Direct;
}

void ConsoleHandler::publish(SharedLogRecord record) {
    if (!record) return;
    std::unique_lock lock(mutex_);
    if (mode_ == Mode::Queued) {
        if (!writer_.joinable()) writer_ = std::thread([this] { run(); });
        notFull_.wait(lock, [this] { return queue_.size() < capacity_ || mode_ != Mode::Queued; });
        if (mode_ == Mode::Queued) {
            queue_.push_back(std::move(record));
            ++enqueued_;
            // A writer that is not parked looks again within a poll interval by itself.
            if (writerParked_ || queue_.size() * 2 >= capacity_) notEmpty_.notify_one();
            return;
        }
    }
    // Closing or closed: after everything queued before, on this thread.
    written_.wait(lock, [this] { return mode_ == Mode::Direct; });
    writeOut(out_, lineOf(*record));
}

void ConsoleHandler::flush() {
    {
        std::unique_lock lock(mutex_);
        const std::uint64_t target = enqueued_;
        if (done_ < target) notEmpty_.notify_one();
        written_.wait(lock, [this, target] { return done_ >= target || mode_ == Mode::Direct; });
    }
    std::fflush(out_);  // the stream locks itself
}

void ConsoleHandler::close() {
    std::lock_guard closeLock(closeMutex_);
    {
        std::lock_guard lock(mutex_);
        if (mode_ == Mode::Direct) return;
        if (!writer_.joinable()) {
            mode_ = Mode::Direct;
            std::fflush(out_);
            return;
        }
        mode_ = Mode::Draining;
        notEmpty_.notify_all();
        notFull_.notify_all();
    }
    if (writer_.get_id() != std::this_thread::get_id()) writer_.join();
    else writer_.detach();
}

std::string ConsoleHandler::lineOf(const LogRecord& record) const {
    std::string line = LogFormatter::formatConsoleLine(record);
    if (!journalPriorities_) return line;
    return JournalStream::prefixLines(line, JournalStream::priorityOf(record.severity));
}

void ConsoleHandler::run() {
    ThreadName::set("console-writer");
    std::vector<SharedLogRecord> batch;
    std::string text;
    std::unique_lock lock(mutex_);
    int quietPolls = 0;
    while (true) {
        if (queue_.empty()) {
            if (mode_ != Mode::Queued) break;  // closing and nothing left
            // While lines keep coming they are collected every poll interval; after a quiet
            // while the writer parks and the next line wakes it.
            if (quietPolls < kQuietPolls) {
                ++quietPolls;
                writerParked_ = false;
                notEmpty_.wait_for(lock, kPollInterval);
            } else {
                writerParked_ = true;
                notEmpty_.wait(lock, [this] { return !queue_.empty() || mode_ != Mode::Queued; });
                writerParked_ = false;
            }
            continue;
        }
        quietPolls = 0;
        batch.swap(queue_);
        notFull_.notify_all();
        lock.unlock();
        text.clear();
        for (const auto& record : batch) text += lineOf(*record);
        writeOut(out_, text);
        const std::size_t n = batch.size();
        batch.clear();
        if (text.capacity() > 64 * 1024) std::string().swap(text);  // a burst does not keep its buffer
        lock.lock();
        done_ += n;
        written_.notify_all();
    }
    std::fflush(out_);
    mode_ = Mode::Direct;
    written_.notify_all();
}

}  // namespace orv::platform
