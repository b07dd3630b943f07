#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "platform/log/LogHandler.hpp"
#include "platform/log/QueuedWriter.hpp"
#include "platform/log/RotatingFileSink.hpp"

namespace orv::platform {

// Hands records to a queued writer, which formats them as file lines and writes them to the
// rotating file. A producer that finds the queue full waits for room: records are never dropped.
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

    std::size_t capacity() const { return writer_.capacity(); }
    RotatingFileSink& sink() { return *sink_; }

private:
    std::unique_ptr<RotatingFileSink> sink_;
    QueuedWriter writer_;
};

}  // namespace orv::platform
