/*
 * Checks the translation between level text and severity numbers in both directions. A table sends
 * the same text through parse and parseNamed, which must agree on what they accept; the printed
 * names and the blank test follow separately.
 */
#include <gtest/gtest.h>

#include "platform/log/LogLevel.hpp"
#include "platform/log/Logger.hpp"

using orv::platform::LogLevel;
namespace sev = orv::platform::severity;

TEST(LogLevelTest, ParsesNamesAndNumbers) {
    struct Case {
        const char* text;
        std::optional<int> severity;
        const char* name;
    };
    // Names match in any case, and the result keeps the word used, in capitals: "error" and
    // "SEVERE" both give 1000 but keep their own names. A number takes a known name if it has one,
    // so "900" becomes WARNING while "650" stays "650". 2147483647 is the largest 32-bit int and
    // equals kOff; one more overflows and is refused, as are surrounding spaces.
    const Case cases[] = {
        {"OFF", sev::kOff, "OFF"},
        {"fatal", 1100, "FATAL"},
        {"SEVERE", 1000, "SEVERE"},
        {"error", 1000, "ERROR"},
        {"Warning", 900, "WARNING"},
        {"WARN", 900, "WARN"},
        {"info", 800, "INFO"},
        {"CONFIG", 700, "CONFIG"},
        {"fine", 500, "FINE"},
        {"debug", 500, "DEBUG"},
        {"FINER", 400, "FINER"},
        {"trace", 400, "TRACE"},
        {"finest", 300, "FINEST"},
        {"all", sev::kAll, "ALL"},
        {"900", 900, "WARNING"},
        {"1100", 1100, "FATAL"},
        {"+800", 800, "INFO"},
        {"-5", -5, "-5"},
        {"650", 650, "650"},
        {"2147483647", sev::kOff, "OFF"},
        {"2147483648", std::nullopt, ""},
        {"VERBOSE", std::nullopt, ""},
        {"", std::nullopt, ""},
        {" INFO", std::nullopt, ""},
        {"INFO ", std::nullopt, ""},
        {"+", std::nullopt, ""},
        {"1e3", std::nullopt, ""},
        {"0x10", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(LogLevel::parse(c.text), c.severity);
        auto named = LogLevel::parseNamed(c.text);
        // The assertion stops before the name check if the two parsers disagree; for refused text
        // the name column is not looked at.
        ASSERT_EQ(named.has_value(), c.severity.has_value());
        if (named) {
            EXPECT_EQ(named->name, c.name);
        }
    }
}

// Printing 900 gives WARN, whereas parsing the text "900" gives WARNING, so the two name lookups
// cannot replace each other.
TEST(LogLevelTest, PrintedNames) {
    EXPECT_EQ(LogLevel::name(sev::kFatal), "FATAL");
    EXPECT_EQ(LogLevel::name(sev::kError), "ERROR");
    EXPECT_EQ(LogLevel::name(sev::kWarn), "WARN");
    EXPECT_EQ(LogLevel::name(sev::kInfo), "INFO");
    EXPECT_EQ(LogLevel::name(sev::kConfig), "CONFIG");
    EXPECT_EQ(LogLevel::name(sev::kDebug), "DEBUG");
    EXPECT_EQ(LogLevel::name(sev::kTrace), "TRACE");
    EXPECT_EQ(LogLevel::name(sev::kFinest), "FINEST");
    EXPECT_EQ(LogLevel::name(sev::kOff), "OFF");
    EXPECT_EQ(LogLevel::name(sev::kAll), "ALL");
    EXPECT_EQ(LogLevel::name(650), "650");
}

TEST(LogLevelTest, Blank) {
    EXPECT_TRUE(LogLevel::isBlank(""));
    EXPECT_TRUE(LogLevel::isBlank("  \t\n"));
    EXPECT_FALSE(LogLevel::isBlank(" x "));
}
