#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/log/LogHandler.hpp"
#include "platform/log/RotatingFileSink.hpp"

namespace orv::platform {

// Hands records to a writer thread through a bounded queue; the writer formats them. A producer that finds the
// queue full waits for room: records are never dropped. While lines come the writer takes the
// queue every few milliseconds without being woken for each; when they stop it parks.
class AsyncHandler : public LogHandler {
public:
    static constexpr std::size_t kDefaultCapacity = 512;

    explicit AsyncHandler(std::unique_ptr<RotatingFileSink> sink, std::size_t capacity = kDefaultCapacity);
    ~AsyncHandler() override;
    AsyncHandler(const AsyncHandler&) = delete;
    AsyncHandler& operator=(const AsyncHandler&) = delete;

    std::string_view typeName() const override { return "AsyncHandler"; }
    using LogHandler::publish;
    void publish(SharedLogRecord record) override;
    // Returns once every record published before the call is written and flushed.
    void flush() override;
    // Writes what is queued, stops the writer thread and closes the file. Later records are dropped.
    void close();

    std::size_t capacity() const { return capacity_; }
    RotatingFileSink& sink() { return *sink_; }

private:
    static constexpr std::chrono::milliseconds kPollInterval{2};
    static constexpr int kQuietPolls = 50;

    void run();

    std::unique_ptr<RotatingFileSink> sink_;
    const std::size_t capacity_;
    std::mutex closeMutex_;
    std::mutex mutex_;
    std::condition_variable notEmpty_;
    std::condition_variable notFull_;
    std::condition_variable written_;
    std::deque<SharedLogRecord> queue_;
    std::uint64_t enqueued_ = 0;
    std::uint64_t done_ = 0;
    bool stopping_ = false;
    bool closed_ = false;
    bool writerParked_ = true;  // until the writer first looks at the queue
    std::thread writer_;
};

}  // namespace orv::platform
