/*
 * Checks the text form of time points, in UTC and in the local zone, under a time zone set for the
 * length of each test. The UTC form keeps its seconds in each case, while the local form drops
 * them when seconds and fraction are both zero. Fractions come in groups of three, six or nine
 * digits.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/Iso8601.hpp"
#include "support/ScopedTimeZone.hpp"

using orv::core::Iso8601;
using orv::test::ScopedTimeZone;
using namespace std::chrono;

TEST(Iso8601, UtcAlwaysHasSecondsAndTheShortestFraction) {
    // A zone other than UTC, so that a local conversion slipping in would shift the results by an
    // hour.
    ScopedTimeZone tz("CET-1");
    struct Case {
        system_clock::duration sinceEpoch;
        const char* expected;
    };
    // One nanosecond survives the cast only where system_clock ticks in nanoseconds; a coarser
    // clock would truncate it to zero. The case of -1 ms checks that time before the epoch borrows
    // from the previous second.
    const Case cases[] = {
        {system_clock::duration{}, "1970-01-01T00:00:00Z"},
        {duration_cast<system_clock::duration>(milliseconds(1500)), "1970-01-01T00:00:01.500Z"},
        {duration_cast<system_clock::duration>(microseconds(1000001)), "1970-01-01T00:00:01.000001Z"},
        {duration_cast<system_clock::duration>(nanoseconds(1)), "1970-01-01T00:00:00.000000001Z"},
        {duration_cast<system_clock::duration>(milliseconds(-1)), "1969-12-31T23:59:59.999Z"},
        {duration_cast<system_clock::duration>(sys_days{year{2025} / March / 14}.time_since_epoch() + hours{8} +
                                               minutes{26}),
         "2025-03-14T08:26:00Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(Iso8601::utc(system_clock::time_point{c.sinceEpoch}), c.expected);
}

struct LocalCase {
    // Becomes part of the test name, so it must be unique and hold only letters, digits or
    // underscores.
    const char* name;
    // POSIX notation, whose sign is the reverse of the printed offset: CET-1 gives +01:00 and EST5
    // gives -05:00.
    const char* tz;
    nanoseconds sinceMinute;  // added to 2025-03-14T08:26Z
    const char* expected;
};

class LocalCases : public ::testing::TestWithParam<LocalCase> {};

TEST_P(LocalCases, FormatsLocalTimeWithOffset) {
    const auto& c = GetParam();
    ScopedTimeZone tz(c.tz);
    const auto t = sys_days{year{2025} / March / 14} + hours{8} + minutes{26} + c.sinceMinute;
    EXPECT_EQ(Iso8601::local(time_point_cast<system_clock::duration>(t)), c.expected);
}

// For dayBefore, 08:26 less 30 minutes is 07:56 UTC, and ten hours less is 21:56 on the 13th. For
// microsTrailingZeroKept, 1230 microseconds need six digits, hence .001230.
INSTANTIATE_TEST_SUITE_P(
    Instants, LocalCases,
    ::testing::Values(LocalCase{"millis", "CET-1", seconds{53} + milliseconds{589}, "2025-03-14T09:26:53.589+01:00"},
                      LocalCase{"wholeSecond", "CET-1", seconds{53}, "2025-03-14T09:26:53+01:00"},
                      LocalCase{"wholeMinute", "CET-1", nanoseconds{0}, "2025-03-14T09:26+01:00"},
                      LocalCase{"fractionWithoutSeconds", "CET-1", milliseconds{500}, "2025-03-14T09:26:00.500+01:00"},
                      LocalCase{"micros", "CET-1", seconds{1} + microseconds{123456}, "2025-03-14T09:26:01.123456+01:00"},
                      LocalCase{"microsTrailingZeroKept", "CET-1", microseconds{1230}, "2025-03-14T09:26:00.001230+01:00"},
                      LocalCase{"nanos", "CET-1", seconds{9} + nanoseconds{1}, "2025-03-14T09:26:09.000000001+01:00"},
                      LocalCase{"utcIsZ", "UTC0", seconds{53} + milliseconds{589}, "2025-03-14T08:26:53.589Z"},
                      LocalCase{"negativeOffset", "EST5", seconds{5}, "2025-03-14T03:26:05-05:00"},
                      LocalCase{"halfHourOffset", "IST-5:30", nanoseconds{0}, "2025-03-14T13:56+05:30"},
                      LocalCase{"dateChangesWithZone", "NZST-13", nanoseconds{0}, "2025-03-14T21:26+13:00"},
                      LocalCase{"dayBefore", "HST10", minutes{-30}, "2025-03-13T21:56-10:00"}),
    [](const auto& info) { return std::string(info.param.name); });
