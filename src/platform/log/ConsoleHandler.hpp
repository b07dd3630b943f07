#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/log/LogHandler.hpp"

namespace orv::platform {

// Writes console-format lines to a stream (stdout by default). The caller only queues its record;
// a writer thread of the handler's own (started with the first line) takes the
// queue every few milliseconds while lines come, parks when they stop, and writes each batch
// with one flush, so that neither a slow terminal or pipe nor waking the writer for every line
// holds up an event loop. Lines keep the order in which they were published and are never
// dropped: a producer that finds the bounded queue full waits for room. After close() lines are
// written at once on the calling thread, as they are in a forked child, which has no writer.
// With `journalPriorities` every line starts with its syslog priority ("<4>" for WARN), which the
// journal takes as the line's priority and strips.
class ConsoleHandler : public LogHandler {
public:
    static constexpr std::size_t kDefaultCapacity = 4096;

    explicit ConsoleHandler(std::FILE* out = stdout, std::size_t capacity = kDefaultCapacity,
                            bool journalPriorities = false);
    ~ConsoleHandler() override;
    ConsoleHandler(const ConsoleHandler&) = delete;
    ConsoleHandler& operator=(const ConsoleHandler&) = delete;

    std::string_view typeName() const override { return "ConsoleHandler"; }
    using LogHandler::publish;
    void publish(SharedLogRecord record) override;
    // Returns once every line published before the call is written and the stream flushed.
    void flush() override;
    // Writes what is queued, flushes and stops the writer thread. Safe to call more than once.
    void close();

private:
    enum class Mode { Queued, Draining, Direct };
    static constexpr std::chrono::milliseconds kPollInterval{2};
    static constexpr int kQuietPolls = 50;

    void run();
    std::string lineOf(const LogRecord& record) const;
    static void beforeFork();
    static void afterForkInParent();
    static void afterForkInChild();
    // In a forked child, under mutex_: no writer thread there; write directly from now on.
    void adoptAfterFork();

    std::FILE* out_;
    const std::size_t capacity_;
    const bool journalPriorities_;
    std::mutex closeMutex_;
    std::mutex mutex_;
    std::condition_variable notEmpty_;
    std::condition_variable notFull_;
    std::condition_variable written_;
    std::vector<SharedLogRecord> queue_;
    std::uint64_t enqueued_ = 0;
    std::uint64_t done_ = 0;
    Mode mode_ = Mode::Queued;
    bool writerParked_ = true;  // until the writer first looks at the queue
    std::thread writer_;
};

}  // namespace orv::platform
