#pragma once
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/log/LogRecord.hpp"
#include "platform/log/Logger.hpp"
#include "platform/log/RotatingFileSink.hpp"

namespace orv::platform {

// Process-wide logging configuration: category levels and the root category's handlers
// (console, then the asynchronous rotating file). Before init() records go to the console only.
class LogManager {
public:
    struct Options {
        std::filesystem::path directory = "log";
        std::string fileName = "orventis-bridge.log";
        bool console = true;
        bool file = true;
        std::FILE* consoleStream = stdout;
        // Syslog priorities at the start of console lines; empty: when the console stream is
        // the journal (the bridge runs under the service manager).
        std::optional<bool> journalPriorities;
        std::uintmax_t maxFileBytes = RotatingFileSink::kDefaultMaxBytes;
        int maxBackups = RotatingFileSink::kDefaultMaxBackups;
        std::size_t queueCapacity = 512;
        const Clock* clock = &Clock::system();  // where the file reads its days
    };

    // (Re)creates the handlers; the file handler starts at ALL. Category levels are kept.
    static void init(const Options& options);
    static void init();
    // Writes out queued records and closes the file; the console stays, writing each line at
    // once from then on.
    static void shutdown();
    // Returns once every record published before the call is written by every handler.
    static void flush();

    static void setCategoryLevel(std::string_view category, int sev);
    // The category's own level, if it has one.
    static std::optional<int> categoryLevel(std::string_view category);
    // Own level, else the nearest dotted ancestor's, else the root's.
    static int effectiveLevel(std::string_view category);
    static void setRootLevel(int sev);
    static int rootLevel();
    // Back to the start-up levels: root INFO, the bridge category DEBUG, no others.
    static void resetLevels();

    // Handler levels; absent when the handler is not installed.
    static void setConsoleLevel(int sev);
    static void setFileLevel(int sev);
    static std::optional<int> consoleLevel();
    static std::optional<int> fileLevel();
    // Path of the active log file; empty when there is no file handler.
    static std::filesystem::path logFile();

    // Run-time levels from the configuration: `appLogLevel` for the bridge category and both handlers,
    // `globalLogLevel` for the root. Absent or blank leaves a level as it is; an unknown name is
    // reported at WARN and INFO used. `log` defaults to the configuration store's logger.
    static void applyLogLevels(std::optional<std::string> appLogLevel, std::optional<std::string> globalLogLevel,
                               const Logger* log = nullptr);
    // Start-up levels read straight from the raw configuration file, before the store exists:
    // silent, leaves the handlers alone, stops at the first failure.
    static void applyEarlyLevels(const std::filesystem::path& configFile);

    // Used by Logger.
    static std::uint32_t levelGeneration() noexcept;
    static void publish(const SharedLogRecord& record);
};

}  // namespace orv::platform
