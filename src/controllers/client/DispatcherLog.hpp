#pragma once
#include <chrono>
#include <cstdint>

#include "platform/log/Logger.hpp"

namespace orv::controllers {

// The log of the command path: every exchange a command makes writes its lines under the
// dispatcher's name, whichever class runs it, with durations in whole milliseconds.
class DispatcherLog {
public:
    DispatcherLog() = delete;

    static const platform::Logger& log() {
        static const platform::Logger& l = platform::Logger::get("orv.controllers.ApiV2Service");
        return l;
    }

    static std::int64_t msSince(std::chrono::steady_clock::time_point start,
                                std::chrono::steady_clock::time_point end = std::chrono::steady_clock::now()) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count();
    }
};

}  // namespace orv::controllers
