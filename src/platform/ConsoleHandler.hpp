#pragma once
#include <cstdio>
#include <mutex>

#include "platform/LogHandler.hpp"

namespace orv::platform {

// Writes console-format lines synchronously to a stream (stdout by default).
class ConsoleHandler : public LogHandler {
public:
    explicit ConsoleHandler(std::FILE* out = stdout) : out_(out) {}

    std::string_view typeName() const override { return "ConsoleHandler"; }
    void publish(const LogRecord& record) override;
    void flush() override;

private:
    std::FILE* out_;
    std::mutex mutex_;
};

}  // namespace orv::platform
