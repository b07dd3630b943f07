/*
 * Passes log records to a writer thread that formats each batch, writes it to the sink and flushes
 * once per batch.
 */
#include "platform/log/AsyncHandler.hpp"

#include "platform/log/LogFormatter.hpp"

namespace orv::platform {

// The callbacks use sink_, which is declared before writer_ and so is built first and destroyed
// last.
AsyncHandler::AsyncHandler(std::unique_ptr<RotatingFileSink> sink, std::size_t capacity)
    : sink_(std::move(sink)),
      writer_(
          "log-writer", capacity,
          [this](const std::vector<SharedLogRecord>& batch) {
              for (const auto& record : batch) sink_->write(LogFormatter::formatFileLine(*record));
              sink_->flush();
          },
          [this] {
              sink_->flush();
              sink_->close();
          }) {
    writer_.start();
}

AsyncHandler::~AsyncHandler() { close(); }

void AsyncHandler::publish(SharedLogRecord record) {
    if (record) writer_.push(std::move(record));
}

void AsyncHandler::flush() { writer_.flush(); }

void AsyncHandler::close() { writer_.stop(); }

}  // namespace orv::platform
