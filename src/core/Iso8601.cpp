/*
 * Formats instants as ISO-8601 text. Both public functions share format(), which splits the
 * instant into seconds and nanoseconds, breaks the seconds into calendar fields for the chosen
 * zone, then appends fraction and offset.
 */
#include "core/Iso8601.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <ctime>

namespace orv::core {

namespace {

enum class Zone { Utc, Local };

std::string format(std::chrono::system_clock::time_point t, Zone zone) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    std::int64_t secs = ns / 1'000'000'000;
    std::int64_t nanos = ns % 1'000'000'000;
    // Division rounds toward zero, so instants before 1970 need a borrow: -0.5 s becomes second -1
    // plus 500,000,000 ns.
    if (nanos < 0) {
        nanos += 1'000'000'000;
        --secs;
    }
    const std::time_t tt = static_cast<std::time_t>(secs);
    std::tm tm{};
    if (zone == Zone::Utc) gmtime_r(&tt, &tm);
    else localtime_r(&tt, &tm);

    std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                  tm.tm_hour, tm.tm_min);
    if (zone == Zone::Utc || tm.tm_sec != 0 || nanos != 0) out += fmt::format(":{:02d}", tm.tm_sec);
    if (nanos != 0) {
        // Picks the shortest exact group: 1,500,000 ns is written ".001500".
        if (nanos % 1'000'000 == 0) out += fmt::format(".{:03d}", nanos / 1'000'000);
        else if (nanos % 1'000 == 0) out += fmt::format(".{:06d}", nanos / 1'000);
        else out += fmt::format(".{:09d}", nanos);
    }
    long off = zone == Zone::Utc ? 0 : tm.tm_gmtoff;
    if (off == 0) return out + "Z";
    // The sign is taken off first, so that -12600 s gives "-03:30" without negative remainders.
    const char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off / 60) % 60);
    if (off % 60 != 0) out += fmt::format(":{:02d}", off % 60);
    return out;
}

}  // namespace

std::string Iso8601::utc(std::chrono::system_clock::time_point t) { return format(t, Zone::Utc); }

std::string Iso8601::local(std::chrono::system_clock::time_point t) { return format(t, Zone::Local); }

}  // namespace orv::core
