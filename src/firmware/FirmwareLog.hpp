#pragma once
#include <string>
#include <string_view>

#include "platform/log/LogSanitizer.hpp"
#include "platform/log/Logger.hpp"

namespace orv::firmware {

// The log of the firmware catalogue and staging: every line goes under the service's one name,
// whichever of its parts writes it.
class FirmwareLog {
public:
    FirmwareLog() = delete;

    static const platform::Logger& log() {
        static const platform::Logger& l = platform::Logger::get("orv.provisioning.FirmwareBundleService");
        return l;
    }
    // Outside text as a log line may hold it.
    static std::string shown(std::string_view s) { return platform::LogSanitizer::escapeControl(s); }
};

}  // namespace orv::firmware
