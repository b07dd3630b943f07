/*
 * Formats each record before taking the lock, so the mutex covers just the write and flush, and
 * lines published concurrently through one handler do not mix.
 */
#include "platform/ConsoleHandler.hpp"

#include "platform/LogFormatter.hpp"

namespace orv::platform {

void ConsoleHandler::publish(const LogRecord& record) {
    const std::string line = LogFormatter::formatConsoleLine(record);
    std::lock_guard lock(mutex_);
    std::fwrite(line.data(), 1, line.size(), out_);
    std::fflush(out_);
}

void ConsoleHandler::flush() {
    std::lock_guard lock(mutex_);
    std::fflush(out_);
}

}  // namespace orv::platform
