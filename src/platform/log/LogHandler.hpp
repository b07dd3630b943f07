#pragma once
#include <atomic>
#include <string_view>

#include "platform/log/LogRecord.hpp"
#include "platform/log/Logger.hpp"

namespace orv::platform {

// An output of the root category. A record is written only when its severity reaches the handler's level.
class LogHandler {
public:
    virtual ~LogHandler() = default;

    // Short name of the handler's type, as shown when its level is synchronised.
    virtual std::string_view typeName() const = 0;
    // The handler may keep the record and format it later, off the caller's thread.
    virtual void publish(SharedLogRecord record) = 0;
    void publish(const LogRecord& record) { publish(std::make_shared<const LogRecord>(record)); }
    virtual void flush() = 0;

    int level() const { return level_.load(std::memory_order_relaxed); }
    void setLevel(int sev) { level_.store(sev, std::memory_order_relaxed); }
    bool isLoggable(int sev) const {
        const int l = level();
        return l != severity::kOff && sev >= l;
    }

private:
    std::atomic<int> level_{severity::kAll};
};

}  // namespace orv::platform
