/*
 * Checks which log levels LogManager::applyEarlyLevels takes from a configuration file, and that
 * an absent or unusable file leaves the start levels alone. A table drives most of it: each row
 * resets the levels, writes its file or none, applies it and compares the "orv" category and the
 * root logger. The handler levels must not move, and nothing may be logged.
 */
#include <gtest/gtest.h>

#include "LogFixture.hpp"
#include "platform/log/LogManager.hpp"

using orv::platform::LogManager;
namespace sev = orv::platform::severity;

class ApplyEarlyLevelsTest : public orv::test::LogFixture {};

TEST_F(ApplyEarlyLevelsTest, Cases) {
    struct Case {
        const char* name;
        std::optional<std::string> file;  // none: no file at all
        int bridge;
        int root;
    };
    const int d = sev::kDebug, i = sev::kInfo;  // start levels
    // The app level is judged first. An unknown one leaves the global level unapplied too, while
    // an unknown global level does not undo the app level. Blank and null count as absent, not
    // unknown, so the global level beside them still applies.
    const Case cases[] = {
        {"no file", std::nullopt, d, i},
        {"fine", R"({"appLogLevel":"fine"})", sev::kDebug, i},
        {"both", R"({"appLogLevel":"WARNING","globalLogLevel":"severe"})", sev::kWarn, sev::kError},
        {"unknown app stops everything", R"({"appLogLevel":"verbose","globalLogLevel":"WARNING"})", d, i},
        {"unknown global keeps app", R"({"appLogLevel":"ERROR","globalLogLevel":"nope"})", sev::kError, i},
        {"blank app skipped", R"({"appLogLevel":"   ","globalLogLevel":"WARNING"})", d, sev::kWarn},
        {"null app skipped", R"({"appLogLevel":null,"globalLogLevel":"off"})", d, sev::kOff},
        {"missing members", R"({"controllers":[]})", d, i},
        {"number as text", R"({"appLogLevel":900})", sev::kWarn, i},
        {"integer text", R"({"appLogLevel":"300"})", sev::kFinest, i},
        {"not json", "appLogLevel: WARNING", d, i},
        {"truncated json", R"({"appLogLevel":"WARNING")", d, i},
        {"top level array", R"([{"appLogLevel":"WARNING"}])", d, i},
        {"empty file", "", d, i},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Levels are shared through static functions, so without this reset a row would start from
        // the result of the one before.
        LogManager::resetLevels();
        const auto path = dir_.path() / "conf" / "config.json";
        // Removes the previous row's file, which the "no file" case depends on.
        std::filesystem::remove_all(path.parent_path());
        if (c.file) {
            std::filesystem::create_directories(path.parent_path());
            orv::test::writeFile(path, *c.file);
        }
        LogManager::applyEarlyLevels(path);
        EXPECT_EQ(LogManager::categoryLevel("orv"), c.bridge);
        EXPECT_EQ(LogManager::rootLevel(), c.root);
        EXPECT_EQ(LogManager::fileLevel(), sev::kAll);
        EXPECT_EQ(LogManager::consoleLevel(), sev::kAll);
    }
    EXPECT_EQ(fileText(), "");  // the step logs nothing
}

TEST_F(ApplyEarlyLevelsTest, DirectoryInPlaceOfTheFileChangesNothing) {
    // Something exists at the path but cannot be read as a file, so finding the path is not enough
    // to go on.
    std::filesystem::create_directories(dir_.path() / "config.json");
    LogManager::applyEarlyLevels(dir_.path() / "config.json");
    EXPECT_EQ(LogManager::categoryLevel("orv"), sev::kDebug);
    EXPECT_EQ(LogManager::rootLevel(), sev::kInfo);
}
