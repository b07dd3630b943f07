#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "support/Eventually.hpp"
#include "support/Files.hpp"
#include "support/LogCapture.hpp"
#include "support/TempDir.hpp"

namespace orv::config_test {

using test::countOf;
using test::eventually;
using test::inodeOf;
using test::readFile;
using test::renameWrite;
using test::writeFile;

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
        path_ = dir_ / "conf" / "config.json";
        std::filesystem::create_directories(path_.parent_path());
    }

    std::string logText() { return logs_.text(); }
    bool logEventually(std::string_view needle, int count = 1) {
        return eventually([&] { return countOf(logText(), needle) >= count; });
    }
    // Marks the log so later checks see only what follows.
    std::size_t logMark() { return logText().size(); }
    std::string logSince(std::size_t mark) {
        std::string t = logText();
        return mark < t.size() ? t.substr(mark) : std::string();
    }

    test::LogCapture logs_;
    test::TempDir tmp_{"orv-config"};
    std::filesystem::path dir_ = tmp_.path();
    std::filesystem::path path_;
};

}  // namespace orv::config_test
