/*
 * Checks LogManager::applyLogLevels, which takes an optional app level and an optional global
 * level as text. The app level sets the "orv" category and both handlers, and the global level
 * sets the root logger. The function logs its own steps, so the tests compare those lines as well
 * as the levels, and which lines appear depends on the levels in force when each is written.
 * Records must pass their logger's level and then the handler's.
 */
#include <gtest/gtest.h>

#include "LogFixture.hpp"
#include "platform/log/LogManager.hpp"
#include "platform/log/Logger.hpp"

using orv::platform::Logger;
using orv::platform::LogManager;
namespace sev = orv::platform::severity;

class ApplyLogLevelsTest : public orv::test::LogFixture {};

TEST_F(ApplyLogLevelsTest, LowerCaseDebugIsAcceptedAndHandlersFollow) {
    LogManager::applyLogLevels(std::string("debug"), std::string("INFO"));
    EXPECT_EQ(LogManager::categoryLevel("orv"), sev::kDebug);
    EXPECT_EQ(LogManager::consoleLevel(), sev::kDebug);
    EXPECT_EQ(LogManager::fileLevel(), sev::kDebug);
    EXPECT_EQ(LogManager::rootLevel(), sev::kInfo);
    // The order is fixed: the category, then the console and file handlers, then the root logger.
    EXPECT_EQ(bodies(fileText()),
              (std::vector<std::string>{
                  "DEBUG [orv.cor.AppConfig] Dynamic application log level applied to category orv: DEBUG",
                  "DEBUG [orv.cor.AppConfig] Handler ConsoleHandler log level synchronized to: DEBUG",
                  "DEBUG [orv.cor.AppConfig] Handler AsyncHandler log level synchronized to: DEBUG",
                  "DEBUG [orv.cor.AppConfig] Dynamic global log level applied to root logger: INFO",
              }));
}

TEST_F(ApplyLogLevelsTest, HandlersAlreadyInLineAreNotReported) {
    LogManager::applyLogLevels(std::string("DEBUG"), std::nullopt);
    fileText();
    LogManager::applyLogLevels(std::string("FINE"), std::nullopt);
    const auto lines = bodies(fileText());
    // The file still holds the first call's three lines, one for the category and two for the
    // handlers. The fourth is therefore all that the second call wrote: FINE and DEBUG are the
    // same severity, so neither handler had to move.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[3], "DEBUG [orv.cor.AppConfig] Dynamic application log level applied to category orv: FINE");
}

TEST_F(ApplyLogLevelsTest, UnknownAppLevelIsReportedAndInfoUsed) {
    LogManager::applyLogLevels(std::string("VERBOSE"), std::nullopt);
    EXPECT_EQ(LogManager::categoryLevel("orv"), sev::kInfo);
    EXPECT_EQ(LogManager::fileLevel(), sev::kInfo);
    // The DEBUG lines that follow are below the new level.
    EXPECT_EQ(bodies(fileText()),
              std::vector<std::string>{"WARN  [orv.cor.AppConfig] Log level 'VERBOSE' not recognized, accepted values: "
                                       "SEVERE, WARNING, INFO, CONFIG, FINE, FINER, FINEST, ALL, OFF"});
}

TEST_F(ApplyLogLevelsTest, UnknownGlobalLevelIsReportedAndInfoUsed) {
    // Starts away from INFO, so that the fallback to INFO shows as a change.
    LogManager::setRootLevel(sev::kWarn);
    LogManager::applyLogLevels(std::nullopt, std::string("loud"));
    EXPECT_EQ(LogManager::rootLevel(), sev::kInfo);
    const auto lines = bodies(fileText());
    // Without an app level there are no category or handler lines, just the warning and the root
    // logger's line.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0],
              "WARN  [orv.cor.AppConfig] Global log level 'loud' not recognized, accepted values: "
              "SEVERE, WARNING, INFO, CONFIG, FINE, FINER, FINEST, ALL, OFF");
    EXPECT_EQ(lines[1], "DEBUG [orv.cor.AppConfig] Dynamic global log level applied to root logger: INFO");
}

TEST_F(ApplyLogLevelsTest, UnknownValueIsEscapedInTheReport) {
    // Written raw, the line break would split the record in two and let the value pose as a log
    // line of its own.
    LogManager::applyLogLevels(std::string("x\nINFO forged"), std::nullopt);
    const auto lines = bodies(fileText());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("'x\\nINFO forged'"), std::string::npos);
}

TEST_F(ApplyLogLevelsTest, GlobalOffSilencesOtherCategoriesButNotTheBridge) {
    LogManager::applyLogLevels(std::string("DEBUG"), std::string("OFF"));
    // This category has no level of its own and follows the root logger, where OFF shuts out even
    // fatal records.
    EXPECT_FALSE(Logger::get("io.http.Server").isEnabled(sev::kFatal));
    fileText();
    Logger::get("io.http.Server").error("platform error");
    Logger::get("orv.core.AppConfig").debug("bridge debug");
    const auto lines = bodies(fileText());
    // The category is printed shortened, with "core" cut to "cor".
    EXPECT_EQ(lines.back(), "DEBUG [orv.cor.AppConfig] bridge debug");
    for (const auto& l : lines) EXPECT_EQ(l.find("platform error"), std::string::npos);
}

TEST_F(ApplyLogLevelsTest, AppErrorBoundsEveryCategoryThroughTheHandlers) {
    LogManager::applyLogLevels(std::string("ERROR"), std::string("DEBUG"));
    EXPECT_EQ(LogManager::consoleLevel(), sev::kError);
    EXPECT_EQ(LogManager::fileLevel(), sev::kError);
    // The logger lets DEBUG through because the root level allows it. The handlers, set to ERROR
    // by the app level, are what drop the lines below.
    EXPECT_TRUE(Logger::get("io.http").isEnabled(sev::kDebug));
    Logger::get("io.http").debug("lib debug");
    Logger::get("io.http").warn("lib warn");
    Logger::get("orv.a").warn("app warn");
    Logger::get("io.http").error("lib error");
    Logger::get("orv.a").error("app error");
    EXPECT_EQ(bodies(fileText()), (std::vector<std::string>{"ERROR [io.http] lib error", "ERROR [orv.a] app error"}));
}

TEST_F(ApplyLogLevelsTest, AbsentOrBlankLeavesLevels) {
    LogManager::applyLogLevels(std::string("WARNING"), std::string("SEVERE"));
    // Missing, empty and whitespace-only values all leave WARNING and SEVERE from the first call
    // in place. They do not fall back to INFO as an unknown name does.
    for (const auto& v :
         {std::optional<std::string>{}, std::optional<std::string>{""}, std::optional<std::string>{"  \t"}}) {
        LogManager::applyLogLevels(v, v);
        EXPECT_EQ(LogManager::categoryLevel("orv"), sev::kWarn);
        EXPECT_EQ(LogManager::rootLevel(), sev::kError);
        EXPECT_EQ(LogManager::fileLevel(), sev::kWarn);
    }
}

TEST_F(ApplyLogLevelsTest, NumericLevelUsesTheLevelsName) {
    // The numbers stand for named levels: 900 gives WARNING and 1000 gives SEVERE.
    LogManager::applyLogLevels(std::string("900"), std::string("1000"));
    EXPECT_EQ(LogManager::categoryLevel("orv"), sev::kWarn);
    EXPECT_EQ(LogManager::rootLevel(), sev::kError);
    EXPECT_EQ(fileText(), "");  // its DEBUG lines are below WARNING
    // Both handlers start at WARNING, so the category line is lost in both. The console is lowered
    // next, and its line reaches the console but not the file. The file handler follows, and its
    // line reaches both. That leaves one line in the file and two on the console.
    LogManager::applyLogLevels(std::string("500"), std::nullopt);
    // Each line passes a handler only once that handler has been brought down to FINE.
    EXPECT_EQ(bodies(fileText()),
              std::vector<std::string>{"DEBUG [orv.cor.AppConfig] Handler AsyncHandler log level synchronized to: FINE"});
    EXPECT_EQ(
        bodies(consoleText()),
        (std::vector<std::string>{"DEBUG [orv.cor.AppConfig] (main) Handler ConsoleHandler log level synchronized to: FINE",
                                  "DEBUG [orv.cor.AppConfig] (main) Handler AsyncHandler log level synchronized to: FINE"}));
}
