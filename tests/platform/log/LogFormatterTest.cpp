/*
 * Checks the text that LogFormatter makes of a record, character by character: shortened category,
 * padded level, timestamp, message and attached failure. The record helper fixes time and thread,
 * so whole lines can be compared. Failures are first turned into text by describeException and
 * stored in the record, and the line formatter then appends that text.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/log/LogFormatter.hpp"
#include "platform/log/Logger.hpp"
#include "support/ManualClock.hpp"

using orv::platform::LogFormatter;
using orv::platform::LogRecord;
namespace sev = orv::platform::severity;

// Segments before the last dot are cut to three characters, and shorter or empty ones stay as they
// are. In "orv.core." the last segment is the empty one after the dot, so "core" is cut as well.
TEST(LogFormatterTest, AbbreviatesEverySegmentButTheLast) {
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {"orv", "orv"},
        {"io.http", "io.http"},
        {"orv.core.AppConfig", "orv.cor.AppConfig"},
        {"orv.controllers.ApiV2Service", "orv.con.ApiV2Service"},
        {"org.eclipse.jetty.server.Server", "org.ecl.jet.ser.Server"},
        {"a..b", "a..b"},
        {"orv.core.", "orv.cor."},
        {"LongSingleSegment", "LongSingleSegment"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(LogFormatter::abbreviateCategory(in), out) << in;
}

namespace {
// The time is built as local time because the expected lines show local time; this keeps them the
// same in every time zone.
LogRecord record(int severity, std::string category, std::string message) {
    LogRecord r;
    r.time = orv::test::localTime(2026, 12, 19, 14, 3, 5, 7);
    r.severity = severity;
    r.category = std::move(category);
    r.thread = "executor-thread-3";
    r.message = std::move(message);
    return r;
}
}  // namespace

// The two formats differ only in the thread name, which the console line puts in parentheses after
// the category.
TEST(LogFormatterTest, FileAndConsoleLines) {
    const auto r = record(sev::kInfo, "orv.core.AppConfig", "[Config] loaded");
    EXPECT_EQ(LogFormatter::formatFileLine(r), "2026-12-19 14:03:05,007 INFO  [orv.cor.AppConfig] [Config] loaded\n");
    EXPECT_EQ(LogFormatter::formatConsoleLine(r),
              "2026-12-19 14:03:05,007 INFO  [orv.cor.AppConfig] (executor-thread-3) [Config] loaded\n");
}

// Names are padded to five characters and a space follows: "WARN" gets two spaces, "ERROR" one.
// The six-letter CONFIG and FINEST are not cut, so their lines shift by one column.
TEST(LogFormatterTest, LevelColumnIsPaddedToFive) {
    const std::pair<int, const char*> cases[] = {
        {sev::kError, "ERROR "}, {sev::kWarn, "WARN  "},  {sev::kInfo, "INFO  "},    {sev::kDebug, "DEBUG "},
        {sev::kTrace, "TRACE "}, {sev::kFatal, "FATAL "}, {sev::kConfig, "CONFIG "}, {sev::kFinest, "FINEST "},
    };
    for (const auto& [s, col] : cases) {
        const std::string line = LogFormatter::formatFileLine(record(s, "io.http", "m"));
        // Index 24 is the first character of the level, after 23 characters of timestamp and a
        // space.
        EXPECT_EQ(line.substr(24), std::string(col) + "[io.http] m\n");
    }
}

// A failure without a cause stays on the message's line, joined by a colon and a space.
TEST(LogFormatterTest, AttachedFailureFollowsTheMessage) {
    auto r = record(sev::kWarn, "orv.controllers.ApiV2Service", "call failed");
    r.exception = LogFormatter::describeException(std::runtime_error("connect timed out"));
    EXPECT_EQ(LogFormatter::formatFileLine(r),
              "2026-12-19 14:03:05,007 WARN  [orv.con.ApiV2Service] call failed: std::runtime_error: connect timed out\n");
}

TEST(LogFormatterTest, NestedCausesAreListed) {
    try {
        try {
            throw std::invalid_argument("bad port");
        } catch (...) {
            // The thrown object has a library type derived from both runtime_error and
            // nested_exception, yet the expected text names std::runtime_error.
            std::throw_with_nested(std::runtime_error("start failed"));
        }
    } catch (const std::exception& e) {
        auto r = record(sev::kError, "orv.app.BridgeApplication", "Start-up failed");
        r.exception = LogFormatter::describeException(e);
        const std::string line = LogFormatter::formatFileLine(r);
        // Cutting at 23 keeps the space before the level, which is why the expected text starts
        // with one.
        EXPECT_EQ(line.substr(23),
                  " ERROR [orv.app.BridgeApplication] Start-up failed: "
                  "std::runtime_error: start failed\n"
                  "Caused by: std::invalid_argument: bad port\n")
            << line;
    }
}

// Single-digit parts are padded with zeros, and a time one second before midnight still belongs to
// its own local day.
TEST(LogFormatterTest, TimestampKeepsMilliseconds) {
    EXPECT_EQ(LogFormatter::formatTimestamp(orv::test::localTime(2027, 1, 2, 3, 4, 5, 999)), "2027-01-02 03:04:05,999");
    EXPECT_EQ(LogFormatter::formatDate(orv::test::localTime(2027, 1, 2, 23, 59, 59)), "2027-01-02");
}
