#pragma once
#include <chrono>
#include <exception>
#include <string>
#include <string_view>

#include "platform/log/LogRecord.hpp"

namespace orv::platform {

// The two line layouts of the log:
//   file:    %d{yyyy-MM-dd HH:mm:ss,SSS} %-5p [%c{3.}] %s%e%n
//   console: %d{yyyy-MM-dd HH:mm:ss,SSS} %-5p [%c{3.}] (%t) %s%e%n
class LogFormatter {
public:
    static std::string formatFileLine(const LogRecord& r);
    static std::string formatConsoleLine(const LogRecord& r);

    // %c{3.}: every segment but the last cut to its first 3 characters ("orv.core.AppConfig" -> "orv.cor.AppConfig").
    static std::string abbreviateCategory(std::string_view category);
    // %d{yyyy-MM-dd HH:mm:ss,SSS} in local time.
    static std::string formatTimestamp(std::chrono::system_clock::time_point t);
    // Local date "yyyy-MM-dd".
    static std::string formatDate(std::chrono::system_clock::time_point t);
    // Text of an attached failure for %e: "type: message", then a line "Caused by: type: message" for
    // each nested cause (std::nested_exception). Written after the message and ": ".
    static std::string describeException(const std::exception& ex);

private:
    static std::string format(const LogRecord& r, bool withThread);
};

}  // namespace orv::platform
