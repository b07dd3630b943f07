/*
 * Starts StartupLogger against a temporary directory and a fixed launch environment, then reads
 * back what it logged and what it did to the log levels. A start writes a rule, one line with
 * version, URL and launch mode, and the rule again; after that it takes levels from the raw
 * configuration file. Those levels live in LogManager and are shared by the whole process, so the
 * fixture resets them around its tests. The banner is a separate matter: it goes to standard
 * output rather than the log, and a second call prints nothing.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "AppVersion.hpp"
#include "lifecycle/BridgeLaunchInfoService.hpp"
#include "lifecycle/StartupLogger.hpp"
#include "platform/log/LogManager.hpp"
#include "platform/runtime/EmbeddedResources.hpp"
#include "support/Files.hpp"
#include "support/LogCapture.hpp"
#include "support/ScopedEnv.hpp"
#include "support/ScopedTimeZone.hpp"
#include "support/TempDir.hpp"

using orv::lifecycle::BridgeLaunchInfoService;
using orv::lifecycle::StartupLogger;
using orv::platform::LogManager;
using orv::test::LogCapture;
using orv::test::ScopedEnv;
using orv::test::TempDir;
using orv::test::writeFile;
namespace sev = orv::platform::severity;

namespace {

const std::string kRule(42, '=');

// Fixes the environment the launch service sees, so the detected mode does not depend on the
// machine running the tests. The lambda holds its own copy of vars because it is called after this
// function has returned.
BridgeLaunchInfoService::Options launchOptions(const std::filesystem::path& dir, std::map<std::string, std::string> vars) {
    BridgeLaunchInfoService::Options o;
    o.environment = [vars] {
        BridgeLaunchInfoService::LaunchEnvironment e;
        e.env = vars;
        e.osName = "Linux";
        e.osArch = "amd64";
        e.pid = 1;
        e.executable = "/opt/orv/orventis-bridge";
        e.workingDirectory = "/opt/orv";
        return e;
    };
    o.directory = dir;
    return o;
}

class StartupLoggerTest : public ::testing::Test {
protected:
    // Reset on both sides: a test must not start from levels an earlier one left behind, nor pass
    // on those that onStart applied.
    void SetUp() override { LogManager::resetLevels(); }
    void TearDown() override { LogManager::resetLevels(); }
    TempDir dir;
};

TEST_F(StartupLoggerTest, LogsTheThreeLinesWithThePortFromTheEnvironment) {
    struct Case {
        std::optional<std::string> envPort;
        std::string expectedPort;
    };
    // Unset and empty both fall back to 8734. Other text is passed on as it is, neither trimmed
    // nor checked for being a number, so " 80x" ends up in the URL with its leading blank.
    for (const Case& c : {Case{"9000", "9000"}, Case{std::nullopt, "8734"}, Case{"", "8734"}, Case{" 80x", " 80x"}}) {
        // Has to be in place before portFromEnvironment runs below, as the port is handed to the
        // logger as finished text.
        ScopedEnv port("ORVBRIDGEPORT", c.envPort);
        BridgeLaunchInfoService launch(launchOptions(dir.path(), {}));
        LogCapture logs;
        StartupLogger logger("3.1.0", StartupLogger::portFromEnvironment(), std::string(StartupLogger::kRootPath), launch,
                             dir.path() / "conf" / "config.json");
        logger.onStart();
        const auto messages = logs.messages();
        // Fatal on purpose: the checks below index the messages and would read past the end if a
        // line were missing.
        ASSERT_EQ(messages.size(), 3u) << logs.text();
        EXPECT_EQ(messages[0], kRule);
        EXPECT_EQ(messages[1], "Bridge version : 3.1.0 | Local access URL: http://localhost:" + c.expectedPort +
                                   "/Orventis-Bridge/ | Launch mode: console");
        EXPECT_EQ(messages[2], kRule);
        EXPECT_EQ(logs.count("INFO", kRule), 2);
        EXPECT_EQ(logs.count("INFO", "Bridge version : "), 1);
        // messages() holds the bare text, while lines() holds the formatted line, which also
        // carries the logger name.
        EXPECT_NE(logs.lines()[1].find("StartupLogger] ("), std::string::npos) << logs.lines()[1];
    }
}

TEST_F(StartupLoggerTest, ForcedServiceModeShowsInTheMiddleLine) {
    // The mode is forced through the injected map, not the process environment. With an empty map
    // the same set-up reports "console".
    BridgeLaunchInfoService launch(launchOptions(dir.path(), {{"ORVBRIDGE_LAUNCH_MODE", "service"}}));
    LogCapture logs;
    // none.json is not created, so there are no levels to apply and the test sees the three lines
    // alone.
    StartupLogger logger(orv::kAppVersion, "8734", "/Orventis-Bridge/", launch, dir.path() / "none.json");
    logger.onStart();
    const auto messages = logs.messages();
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[1], std::string("Bridge version : ") + orv::kAppVersion +
                               " | Local access URL: http://localhost:8734/Orventis-Bridge/ | Launch mode: service");
}

// The values look like placeholders of several formatting styles. They would be altered or
// rejected if the finished line were used as a format string, so this holds the logger to plain
// concatenation.
TEST_F(StartupLoggerTest, TextsAreWrittenVerbatim) {
    BridgeLaunchInfoService launch(launchOptions(dir.path(), {}));
    LogCapture logs;
    StartupLogger logger("{} %s", "{0}", "/x{}/", launch, dir.path() / "none.json");
    logger.onStart();
    const auto messages = logs.messages();
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[1], "Bridge version : {} %s | Local access URL: http://localhost:{0}/x{}/ | Launch mode: console");
}

// One configuration file and the two levels expected after the start. A level the file does not
// change keeps its starting value: "onlyGlobal" leaves the bridge at kConfig and moves the root to
// kFinest. The app level is handled first, and an unknown one ends the step, so "verbose" also
// keeps a valid global "ERROR" from being applied. A blank one is merely skipped, and there the
// same "ERROR" does reach the root.
struct EarlyLevelCase {
    const char* name;
    std::optional<std::string> file;  // nothing: no configuration file
    int bridgeLevel;
    int rootLevel;
};

// Derives from the fixture so that the level reset also runs around each parameter.
class EarlyLevelCases : public StartupLoggerTest, public ::testing::WithParamInterface<EarlyLevelCase> {};

TEST_P(EarlyLevelCases, AppliesTheLevelsOfTheRawFileSilently) {
    const auto& c = GetParam();
    const auto config = dir.path() / "conf" / "config.json";
    if (c.file) {
        // Done just for cases with a file, so "noFile" runs with the conf directory missing as
        // well.
        std::filesystem::create_directories(config.parent_path());
        writeFile(config, *c.file);
    }
    BridgeLaunchInfoService launch(launchOptions(dir.path(), {}));
    LogCapture logs;
    // Both starting levels must be set before onStart, since the expected values of untouched
    // levels are these two.
    LogManager::setCategoryLevel(orv::platform::kBridgeCategory, sev::kConfig);
    LogManager::setRootLevel(sev::kWarn);
    // Read after the two setters, so that a difference later can come only from the logger's
    // construction or start.
    const auto consoleBefore = LogManager::consoleLevel();
    StartupLogger logger("3.1.0", "8734", "/Orventis-Bridge/", launch, config);
    logger.onStart();
    EXPECT_EQ(LogManager::consoleLevel(), consoleBefore);  // handlers are left alone
    EXPECT_EQ(LogManager::effectiveLevel(orv::platform::kBridgeCategory), c.bridgeLevel);
    EXPECT_EQ(LogManager::rootLevel(), c.rootLevel);
    // The banner lines come first, with the start-up levels, and the step itself logs nothing.
    EXPECT_EQ(logs.messages().size(), 3u) << logs.text();
}

// Levels before the start: the bridge category CONFIG, the root WARN, so that each change shows.
INSTANTIATE_TEST_SUITE_P(
    Files, EarlyLevelCases,
    ::testing::Values(
        EarlyLevelCase{"noFile", std::nullopt, sev::kConfig, sev::kWarn},
        EarlyLevelCase{"fineLowerCase", R"({"appLogLevel":"fine"})", sev::kDebug, sev::kWarn},
        EarlyLevelCase{"both", R"({"appLogLevel":"warning","globalLogLevel":"error"})", sev::kWarn, sev::kError},
        EarlyLevelCase{"unknownAppLevelStopsEverything", R"({"appLogLevel":"verbose","globalLogLevel":"ERROR"})",
                       sev::kConfig, sev::kWarn},
        EarlyLevelCase{"unknownGlobalKeepsAppLevel", R"({"appLogLevel":"info","globalLogLevel":"loud"})", sev::kInfo,
                       sev::kWarn},
        EarlyLevelCase{"blankAppLevelSkipped", R"({"appLogLevel":"   ","globalLogLevel":"ERROR"})", sev::kConfig,
                       sev::kError},
        EarlyLevelCase{"onlyGlobal", R"({"globalLogLevel":"finest"})", sev::kConfig, sev::kFinest},
        EarlyLevelCase{"nullMembers", R"({"appLogLevel":null,"globalLogLevel":null})", sev::kConfig, sev::kWarn},
        EarlyLevelCase{"notJson", "{ appLogLevel: ", sev::kConfig, sev::kWarn},
        EarlyLevelCase{"topLevelArray", R"(["appLogLevel","ERROR"])", sev::kConfig, sev::kWarn},
        EarlyLevelCase{"numericLevel", R"({"appLogLevel":"1000"})", sev::kError, sev::kWarn}),
    [](const auto& info) { return std::string(info.param.name); });

// The once-only state belongs to the process, not to a capture. The first capture below therefore
// needs to see the first printBanner call of the whole test run.
TEST(StartupLoggerBannerTest, BannerIsThreeAsciiLinesPrintedOnce) {
    const auto banner = orv::platform::EmbeddedResources::find(StartupLogger::kBannerResource);
    ASSERT_TRUE(banner.has_value());
    int lines = 0;
    for (char ch : *banner) {
        // Plain char may be signed, which would turn bytes from 0x80 up into negative numbers and
        // garble the value in the failure text.
        const auto u = static_cast<unsigned char>(ch);
        EXPECT_TRUE(u == '\n' || (u >= 0x20 && u < 0x7F)) << "byte " << static_cast<int>(u);
        if (ch == '\n') ++lines;
    }
    EXPECT_EQ(lines, 3);
    // Three newlines with the last one at the very end mean three complete lines and no unfinished
    // fourth.
    EXPECT_EQ(banner->back(), '\n');

    ::testing::internal::CaptureStdout();
    StartupLogger::printBanner();
    StartupLogger::printBanner();
    // Two calls but a single copy of the text, so the second call added nothing.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), std::string(*banner));
    ::testing::internal::CaptureStdout();
    StartupLogger::printBanner();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

}  // namespace
