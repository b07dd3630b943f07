/*
 * Feeds properties text to BridgeBuildInfoService and compares the build time it reports and the
 * warnings it logs. The table-driven cases hand the text to the constructor, the second test lets
 * the service find its embedded resource, and the last calls the parser directly to see the whole
 * key map. Log capture starts before each service is built, so anything logged during construction
 * is counted too.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "lifecycle/BridgeBuildInfoService.hpp"
#include "platform/runtime/EmbeddedResources.hpp"
#include "support/Files.hpp"
#include "support/LogCapture.hpp"
#include "support/ScopedEnv.hpp"
#include "support/ScopedTimeZone.hpp"
#include "support/TempDir.hpp"

using orv::lifecycle::BridgeBuildInfoService;
using orv::test::LogCapture;

namespace {

struct BuildInfoCase {
    const char* name;
    // No value stands for a missing resource and expects a warning; an empty string is a resource
    // that is present but lacks the key, which stays silent.
    std::optional<std::string> resource;
    std::optional<std::string> buildTime;
    int notFoundWarnings;
    int loadWarnings;
};

class BuildInfoCases : public ::testing::TestWithParam<BuildInfoCase> {};

TEST_P(BuildInfoCases, ReadsTheBuildTime) {
    const auto& c = GetParam();
    LogCapture logs;
    std::optional<std::string_view> text;
    if (c.resource) text = *c.resource;
    // The view points into the test parameter's string, which outlives the service.
    BridgeBuildInfoService svc(text);
    EXPECT_EQ(svc.getBuildTime(), c.buildTime);
    EXPECT_EQ(svc.getBuildTime(), c.buildTime);  // a second read is the same and logs nothing
    EXPECT_EQ(logs.count("WARN", "[BuildInfo] Resource not found: bridge-build.properties"), c.notFoundWarnings);
    EXPECT_EQ(logs.count("WARN", "[BuildInfo] Could not load bridge-build.properties"), c.loadWarnings);
    // Counting by the bare prefix catches any further [BuildInfo] warning that the two specific
    // counts would miss.
    EXPECT_EQ(logs.count("WARN", "[BuildInfo]"), c.notFoundWarnings + c.loadWarnings);
    if (c.notFoundWarnings == 1) {
        ASSERT_EQ(logs.messages().size(), 1u);
        EXPECT_EQ(logs.messages()[0], "[BuildInfo] Resource not found: bridge-build.properties");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Resources, BuildInfoCases,
    ::testing::Values(BuildInfoCase{"missing", std::nullopt, std::nullopt, 1, 0},
                      BuildInfoCase{"generated", "bridge.version=3.1.0\r\nbridge.buildTime=2025-03-14T09:26:53+01:00\r\n",
                                    "2025-03-14T09:26:53+01:00", 0, 0},
                      BuildInfoCase{"emptyValue", "bridge.version=3.1.0\r\nbridge.buildTime=\r\n", "", 0, 0},
                      BuildInfoCase{"keyMissing", "bridge.version=3.1.0\r\n", std::nullopt, 0, 0},
                      BuildInfoCase{"emptyResource", "", std::nullopt, 0, 0},
                      BuildInfoCase{"blanksAroundSeparator", "  \tbridge.buildTime  =  2025-01-01T00:00:00Z  \r\n",
                                    "2025-01-01T00:00:00Z  ", 0, 0},
                      BuildInfoCase{"colonSeparator", "bridge.buildTime:2025", "2025", 0, 0},
                      BuildInfoCase{"blankSeparator", "bridge.buildTime 2025", "2025", 0, 0},
                      BuildInfoCase{"commentsAndBlankLines",
                                    "# bridge.buildTime=hash\n! bridge.buildTime=bang\n\n   \nbridge.buildTime=real\n",
                                    "real", 0, 0},
                      BuildInfoCase{"commentedKeyOnly", "#bridge.buildTime=2025\r\n", std::nullopt, 0, 0},
                      BuildInfoCase{"lastOneWins", "bridge.buildTime=first\nbridge.buildTime=second\n", "second", 0, 0},
                      BuildInfoCase{"continuedLine", "bridge.buildTime=2025-\\\r\n    03-14\r\n", "2025-03-14", 0, 0},
                      BuildInfoCase{"escapes", "bridge.buildTime=a\\tb\\\\c\\u0041\\:", "a\tb\\cA:", 0, 0},
                      BuildInfoCase{"escapedKey", "bridge\\.build\\Time=x", "x", 0, 0},
                      BuildInfoCase{"valueKeepsEquals", "bridge.buildTime==x=y", "=x=y", 0, 0},
                      BuildInfoCase{"lfAndCrLineEnds", "a=1\rbridge.buildTime=cr\nb=2", "cr", 0, 0},
                      BuildInfoCase{"malformedUnicodeEscape", "bridge.buildTime=ok\nother=\\u12G4\n", std::nullopt, 0, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BridgeBuildInfoServiceTest, EmbeddedResourceGivesTheBuildTime) {
    LogCapture logs;
    ASSERT_TRUE(orv::platform::EmbeddedResources::find(BridgeBuildInfoService::kResourceName).has_value());
    BridgeBuildInfoService svc;
    ASSERT_TRUE(svc.getBuildTime().has_value());
    const std::string& t = *svc.getBuildTime();
    // yyyy-MM-ddTHH:mm:ss followed by +hh:mm or -hh:mm
    ASSERT_EQ(t.size(), 25u) << t;
    // The size assertion above keeps these indexes in range. In 2025-03-14T09:26:53+01:00 the
    // offset sign sits at 19 and its colon at 22.
    EXPECT_EQ(t[4], '-');
    EXPECT_EQ(t[10], 'T');
    EXPECT_EQ(t[13], ':');
    EXPECT_TRUE(t[19] == '+' || t[19] == '-') << t;
    EXPECT_EQ(t[22], ':');
    EXPECT_EQ(logs.count("WARN", "[BuildInfo]"), 0);
}

TEST(BridgeBuildInfoServiceTest, ParsedPropertiesKeepEveryKey) {
    auto props = BridgeBuildInfoService::parseProperties("bridge.version=1.2.3\r\nbridge.buildTime=t\r\n");
    ASSERT_EQ(props.size(), 2u);
    EXPECT_EQ(props.at("bridge.version"), "1.2.3");
    EXPECT_EQ(props.at("bridge.buildTime"), "t");
    // The two escapes form a surrogate pair for the single code point U+1F600, so the result is
    // one four-byte UTF-8 sequence.
    EXPECT_EQ(BridgeBuildInfoService::parseProperties("k=\\uD83D\\uDE00").at("k"), "\xF0\x9F\x98\x80");
}

}  // namespace
