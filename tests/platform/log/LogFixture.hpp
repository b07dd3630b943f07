/*
 * Points the process-wide LogManager at a temp directory and a temp console stream for the length
 * of one test, then puts it back to stdout without a file. The text helpers flush the manager
 * before they read, so a test sees what it has logged so far.
 */
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/log/LogManager.hpp"
#include "support/Files.hpp"
#include "support/TempDir.hpp"

namespace orv::test {

// Logging set up into a temp directory, the console into a temp file; start-up levels.
class LogFixture : public ::testing::Test {
protected:
    void SetUp() override {
        console_ = std::tmpfile();
        ASSERT_NE(console_, nullptr);
        // Levels are static state that a previous test may have changed.
        platform::LogManager::resetLevels();
        platform::LogManager::Options o;
        o.directory = dir_.path();
        o.consoleStream = console_;
        o.queueCapacity = queueCapacity();
        platform::LogManager::init(o);
    }
    // The manager gets new options before console_ is closed, since it would otherwise still hold
    // a closed stream.
    void TearDown() override {
        platform::LogManager::shutdown();
        platform::LogManager::Options o;
        o.file = false;
        platform::LogManager::init(o);  // back to stdout, no file
        platform::LogManager::resetLevels();
        if (console_) std::fclose(console_);
    }
    // SetUp runs after construction, so an override in a derived fixture takes effect.
    virtual std::size_t queueCapacity() const { return 512; }

    std::string fileText() {
        platform::LogManager::flush();
        return readFile(dir_.path() / "orventis-bridge.log");
    }
    std::string consoleText() {
        platform::LogManager::flush();
        return readStream(console_);
    }
    // Lines without the timestamp (the first 24 characters).
    static std::vector<std::string> bodies(const std::string& text) {
        std::vector<std::string> out;
        // A timestamp has 23 characters and a space follows; shorter lines are kept whole because
        // substr(24) would throw on them.
        for (const auto& l : splitLines(text)) out.push_back(l.size() >= 24 ? l.substr(24) : l);
        return out;
    }

    TempDir dir_{"orv-log-test"};
    std::FILE* console_ = nullptr;
};

}  // namespace orv::test
