#pragma once
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/clock/Clock.hpp"

namespace orv::platform {

// The log file, rotated at local midnight and when it would grow past a size limit.
//
// Names of rotated files: the file name plus the local date of the day whose records they hold,
// "orventis-bridge.log.2026-12-19"; a further rotation of the same day (by size, or the daily one
// after size rotations) takes the next free index: ".2026-12-19.1", ".2026-12-19.2", ... So names
// sort oldest first by (date, index), and only the newest `maxBackups` rotated files are kept.
//
// An existing file is appended to, never rotated on opening; its day is the day of its last change,
// so a file left from an earlier day is rotated under that day's name by the first write.
//
// The file is readable by the bridge's user only (0600, folders it makes 0700), an older wider
// file included. When the file cannot be opened (no descriptor left, the directory gone at a rotation), records
// are dropped and a later write tries again, at most once per `kReopenInterval`; stderr says once
// that the file is lost and once that it is written again.
class RotatingFileSink {
public:
    static constexpr std::uintmax_t kDefaultMaxBytes = 50ull * 1024 * 1024;
    static constexpr int kDefaultMaxBackups = 3;
    static constexpr std::chrono::seconds kReopenInterval{1};

    explicit RotatingFileSink(std::filesystem::path file, std::uintmax_t maxBytes = kDefaultMaxBytes,
                              int maxBackups = kDefaultMaxBackups, const Clock& clock = Clock::system());
    ~RotatingFileSink();
    RotatingFileSink(const RotatingFileSink&) = delete;
    RotatingFileSink& operator=(const RotatingFileSink&) = delete;

    void write(std::string_view text);
    void flush();
    void close();

    const std::filesystem::path& file() const { return file_; }

private:
    std::chrono::system_clock::time_point now() const;
    // Empty, or why the log's folder could not be made.
    std::string createFolder() const;
    void open();
    void reopenIfDue(std::chrono::system_clock::time_point t);
    void startPeriod(std::chrono::system_clock::time_point t);
    void rotate();
    std::filesystem::path nextBackupName() const;
    void prune() const;
    void reportFailure(const std::string& what);

    std::filesystem::path file_;
    std::uintmax_t maxBytes_;
    int maxBackups_;
    const Clock& clock_;
    std::mutex mutex_;
    std::FILE* out_ = nullptr;
    std::uintmax_t size_ = 0;
    std::string periodDate_;
    std::chrono::system_clock::time_point nextRollover_;
    bool failureReported_ = false;
    std::chrono::system_clock::time_point lastOpenAttempt_;
    std::uint64_t dropped_ = 0;  // records lost while the file was not open
    bool closed_ = false;
};

}  // namespace orv::platform
