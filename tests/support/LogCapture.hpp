#pragma once
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/TempDir.hpp"

namespace orv::test {

// Every record of the logging system goes to a console file of its own for the life of the
// object, no log file; start-up levels at both ends.
class LogCapture {
public:
    // One record line: its level and its message (what follows "[category] (thread) ").
    struct Line {
        std::string level;
        std::string message;
    };

    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // All written so far (waits for the console thread to write what is queued).
    std::string text() const;
    // What the console has written by now, without waiting for lines still queued.
    std::string writtenByNow() const;
    std::vector<std::string> lines() const;
    // The message part of each record line.
    std::vector<std::string> messages() const;
    bool contains(const std::string& s) const;
    // Occurrences of `s` anywhere in the text.
    std::size_t count(const std::string& s) const;
    // Record lines of the level ("INFO", "WARN", ...) whose message starts with `prefix`.
    int count(std::string_view level, std::string_view prefix) const;

    // A position to read from later (see since() and find()).
    std::size_t mark() const { return text().size(); }
    std::vector<Line> since(std::size_t mark) const;
    // Messages since `mark` of that level that start with `prefix`.
    std::vector<std::string> find(std::size_t mark, std::string_view level, std::string_view prefix) const;

private:
    static std::vector<Line> parse(const std::string& text);

    TempDir dir_{"orv-log"};
    std::filesystem::path path_;
    std::FILE* out_ = nullptr;
};

}  // namespace orv::test
