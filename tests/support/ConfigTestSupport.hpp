#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "platform/log/LogManager.hpp"

namespace orv::config_test {

inline std::string readFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Plain in-place overwrite, as an editor without safe-save does.
inline void writeFile(const std::filesystem::path& p, std::string_view text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

// Write beside, then rename over, as editors with safe-save do.
inline void renameWrite(const std::filesystem::path& p, std::string_view text) {
    auto tmp = p.parent_path() / (".edit-" + p.filename().string());
    writeFile(tmp, text);
    std::filesystem::rename(tmp, p);
}

inline ino_t inodeOf(const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Counts occurrences of `needle` in `hay`.
inline int countOf(const std::string& hay, std::string_view needle) {
    int n = 0;
    for (std::size_t pos = hay.find(needle); pos != std::string::npos; pos = hay.find(needle, pos + needle.size())) ++n;
    return n;
}

// The first line of `log` that holds `needle`, or an empty text.
inline std::string lineOf(const std::string& log, std::string_view needle) {
    std::size_t at = log.find(needle);
    if (at == std::string::npos) return {};
    std::size_t begin = log.rfind('\n', at);
    begin = begin == std::string::npos ? 0 : begin + 1;
    std::size_t end = log.find('\n', at);
    return log.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}
// Whether the first line holding `needle` was logged at `level` ("DEBUG", "INFO", "WARN", "ERROR").
inline bool loggedAt(const std::string& log, std::string_view needle, std::string_view level) {
    std::string line = lineOf(log, needle);
    std::string tag = " " + std::string(level) + " ";
    if (level.size() < 5) tag.insert(tag.size() - 1, 5 - level.size(), ' ');
    return !line.empty() && line.find(tag) != std::string::npos && line.find(tag) < line.find(needle);
}

// Polls `cond` until it holds or `limit` passes.
inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return cond();
}

// The default file, as the bridge writes it when none exists.
inline const std::string kDefaultFile =
    "{\r\n"
    "  \"controllers\" : [ ],\r\n"
    "  \"appLogLevel\" : \"DEBUG\",\r\n"
    "  \"globalLogLevel\" : \"INFO\",\r\n"
    "  \"autoReloadConfigFile\" : true,\r\n"
    "  \"enableApiV1\" : true,\r\n"
    "  \"auth\" : { }\r\n"
    "}";

// A fresh directory with the console log going to a file of its own; start-up log levels.
class ConfigFixture : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (std::filesystem::temp_directory_path() / "orv-config-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        logPath_ = dir_.parent_path() / (dir_.filename().string() + ".log");
        logStream_ = std::fopen(logPath_.c_str(), "a");
        ASSERT_NE(logStream_, nullptr);
        platform::LogManager::resetLevels();
        platform::LogManager::Options o;
        o.file = false;
        o.consoleStream = logStream_;
        platform::LogManager::init(o);
        path_ = dir_ / "conf" / "config.json";
        std::filesystem::create_directories(path_.parent_path());
    }
    void TearDown() override {
        platform::LogManager::Options o;
        o.file = false;
        platform::LogManager::init(o);
        platform::LogManager::resetLevels();
        std::fclose(logStream_);
        std::error_code ec;
        std::filesystem::remove(logPath_, ec);
        std::filesystem::remove_all(dir_, ec);
    }

    std::string logText() {
        platform::LogManager::flush();
        std::fflush(logStream_);
        return readFile(logPath_);
    }
    bool logEventually(std::string_view needle, int count = 1) {
        return eventually([&] { return countOf(logText(), needle) >= count; });
    }
    // Marks the log so later checks see only what follows.
    std::size_t logMark() { return logText().size(); }
    std::string logSince(std::size_t mark) {
        std::string t = logText();
        return mark < t.size() ? t.substr(mark) : std::string();
    }

    std::filesystem::path dir_;
    std::filesystem::path path_;
    std::filesystem::path logPath_;
    std::FILE* logStream_ = nullptr;
};

}  // namespace orv::config_test
