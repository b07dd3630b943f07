/*
 * Keeps wall and monotonic time as two atomic millisecond counters that move only when told to.
 * advance() adds the same amount to both, while set() replaces the wall counter alone, so it can
 * also go back.
 */
#include "support/ManualClock.hpp"

#include <ctime>

namespace orv::test {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

ManualClock::ManualClock(std::chrono::system_clock::time_point start)
    : wallMillis_(duration_cast<milliseconds>(start.time_since_epoch()).count()) {}

std::chrono::system_clock::time_point ManualClock::now() const {
    return std::chrono::system_clock::time_point(milliseconds(wallMillis_.load()));
}

// Starts far from zero, so that "a second before the first check" is still a valid point.
std::chrono::steady_clock::time_point ManualClock::steadyNow() const {
    // The counter starts at 0, which reads as 1000 hours; after advance(1500 ms) it reads as 1000
    // hours and 1.5 seconds.
    return std::chrono::steady_clock::time_point(std::chrono::hours(1000) + milliseconds(steadyMillis_.load()));
}

void ManualClock::advance(milliseconds d) {
    wallMillis_ += d.count();
    steadyMillis_ += d.count();
}

void ManualClock::set(std::chrono::system_clock::time_point t) {
    wallMillis_ = duration_cast<milliseconds>(t.time_since_epoch()).count();
}

std::chrono::system_clock::time_point localTime(int y, int mo, int d, int h, int mi, int s, int ms) {
    // Years count from 1900 and months from 0: March 2024 becomes 124 and 2.
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    tm.tm_isdst = -1;
    // std::tm has no field below seconds, so the milliseconds are added after the conversion.
    return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + milliseconds(ms);
}

}  // namespace orv::test
