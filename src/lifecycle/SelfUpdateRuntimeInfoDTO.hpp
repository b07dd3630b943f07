#pragma once
#include <boost/json/object.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace orv::lifecycle {

// How the bridge was launched and how it can be started again. Filled once and never changed
// after it has been handed out.
struct SelfUpdateRuntimeInfoDTO {
    std::string launchMode;  // "service", "console" or "development"
    std::optional<std::string> restartStrategy;  // absent in "development"
    bool canRestart = false;
    std::int64_t pid = 0;
    std::string platform;  // "windows-x64", "linux-arm64" or "linux-amd64"
    std::optional<std::string> executable;
    std::optional<std::string> commandLine;
    std::optional<std::string> restartCommand;
    std::string workingDirectory;
    std::string capturedAt;  // local date-time with offset, ISO-8601

    // One member per field in declaration order; absent fields are left out.
    boost::json::object toJson() const;

    bool operator==(const SelfUpdateRuntimeInfoDTO&) const = default;
};

}  // namespace orv::lifecycle
