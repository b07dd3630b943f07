/*
 * Writes log records to a C stream in batches through a queued writer, and takes part in fork so
 * that the child does not inherit a writer lock held by another thread. Each handler lists itself
 * on construction; the fork handlers take the list's lock, then each writer's, and release them on
 * both sides. publish normally just queues, while formatting happens in writeBatch.
 */
#include "platform/log/ConsoleHandler.hpp"

#include <pthread.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "platform/log/JournalStream.hpp"
#include "platform/log/LogFormatter.hpp"

namespace orv::platform {

namespace {

// Every live handler, for the fork handlers.
struct Registry {
    std::mutex mutex;
    // Not owned; the destructor takes each pointer out.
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
    : out_(out),
      journalPriorities_(journalPriorities),
      writer_(
          "console-writer", capacity, [this](const std::vector<SharedLogRecord>& batch) { writeBatch(batch); },
          [this] { std::fflush(out_); }) {
    static std::once_flag atfork;
    // Once per process: registered twice, beforeFork would lock the same mutex again and hang.
    std::call_once(atfork, [] { ::pthread_atfork(&beforeFork, &afterForkInParent, &afterForkInChild); });
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.handlers.push_back(this);
}

ConsoleHandler::~ConsoleHandler() {
    // Stopped before the registry lock is taken, so draining the queue does not block other
    // handlers; this one stays listed meanwhile, so a fork still covers its writer.
    close();
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    std::erase(r.handlers, this);
}

// The fork waits until every handler's writer lock is free and holds them across.
void ConsoleHandler::beforeFork() {
    auto& r = registry();
    r.mutex.lock();
    for (auto* h : r.handlers) h->writer_.lockForFork();
}

void ConsoleHandler::afterForkInParent() {
    auto& r = registry();
    for (auto* h : r.handlers) h->writer_.unlockAfterFork();
    r.mutex.unlock();
}

void ConsoleHandler::afterForkInChild() {
    auto& r = registry();
    for (auto* h : r.handlers) {
        // Only the forking thread exists in the child, so the writer thread is gone; its state is
        // given up while the lock is still held.
        h->writer_.abandonInChild();
        h->writer_.unlockAfterFork();
    }
    r.mutex.unlock();
}

void ConsoleHandler::publish(SharedLogRecord record) {
    if (!record) return;
    if (writer_.push(std::move(record))) return;
    // Closing or closed: after everything queued before, on this thread.
    writer_.waitStopped();
    writeOut(out_, lineOf(*record));
}

void ConsoleHandler::flush() {
    writer_.flush();
    std::fflush(out_);  // the stream locks itself
}

void ConsoleHandler::close() { writer_.stop(); }

std::string ConsoleHandler::lineOf(const LogRecord& record) const {
    std::string line = LogFormatter::formatConsoleLine(record);
    if (!journalPriorities_) return line;
    return JournalStream::prefixLines(line, JournalStream::priorityOf(record.severity));
}

void ConsoleHandler::writeBatch(const std::vector<SharedLogRecord>& batch) {
    // clear keeps the capacity, so ordinary batches reuse one buffer.
    text_.clear();
    for (const auto& record : batch) text_ += lineOf(*record);
    writeOut(out_, text_);
    if (text_.capacity() > 64 * 1024) std::string().swap(text_);  // a burst does not keep its buffer
}

}  // namespace orv::platform
