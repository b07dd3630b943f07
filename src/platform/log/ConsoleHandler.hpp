#pragma once
#include <cstdio>
#include <string>

#include "platform/log/LogHandler.hpp"
#include "platform/log/QueuedWriter.hpp"

namespace orv::platform {

// Writes console-format lines to a stream (stdout by default). The caller only queues its record;
// a queued writer of the handler's own (started with the first line) writes each batch with one
// flush, so that neither a slow terminal or pipe nor waking the writer for every line holds up
// an event loop. Lines keep the order in which they were published and are never dropped. After
// close() lines are written at once on the calling thread, as they are in a forked child, which
// has no writer.
// With `journalPriorities` every line starts with its syslog priority ("<4>" for WARN), which the
// journal takes as the line's priority and strips.
class ConsoleHandler : public LogHandler {
public:
    static constexpr std::size_t kDefaultCapacity = 4096;

    explicit ConsoleHandler(std::FILE* out = stdout, std::size_t capacity = kDefaultCapacity,
                            bool journalPriorities = false);
    ~ConsoleHandler() override;
    ConsoleHandler(const ConsoleHandler&) = delete;
    ConsoleHandler& operator=(const ConsoleHandler&) = delete;

    std::string_view typeName() const override { return "ConsoleHandler"; }
    using LogHandler::publish;
    void publish(SharedLogRecord record) override;
    // Returns once every line published before the call is written and the stream flushed.
    void flush() override;
    // Writes what is queued, flushes and stops the writer thread. Safe to call more than once.
    void close();

private:
    void writeBatch(const std::vector<SharedLogRecord>& batch);
    std::string lineOf(const LogRecord& record) const;
    static void beforeFork();
    static void afterForkInParent();
    static void afterForkInChild();

    std::FILE* out_;
    const bool journalPriorities_;
    std::string text_;  // the writer's buffer
    QueuedWriter writer_;
};

}  // namespace orv::platform
