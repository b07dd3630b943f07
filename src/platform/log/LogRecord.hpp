#pragma once
#include <chrono>
#include <memory>
#include <string>

namespace orv::platform {

// One log event as handed to the handlers.
struct LogRecord {
    std::chrono::system_clock::time_point time;
    int severity = 0;
    std::string category;
    std::string thread;
    std::string message;
    std::string exception;  // attached failure, a line per cause; empty when none
};

// One record shared by every handler: each formats it on its own writer thread.
using SharedLogRecord = std::shared_ptr<const LogRecord>;

}  // namespace orv::platform
