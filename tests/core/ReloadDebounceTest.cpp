// The watcher's debounce as a function of the time passed in.
#include <gtest/gtest.h>

#include "core/ReloadDebounce.hpp"

namespace {

using orv::core::ReloadDebounce;
using namespace std::chrono_literals;

// The clock is a value handed to each call, so the tests never sleep. The start itself is
// arbitrary; the offsets from it decide the results.
const ReloadDebounce::Time t0{std::chrono::hours(1000)};

TEST(ReloadDebounceTest, ABurstOfChangesGivesOneReloadAfterTheLast) {
    ReloadDebounce d(300ms);
    EXPECT_FALSE(d.changed(t0));
    EXPECT_TRUE(d.changed(t0 + 30ms)) << "the first one is cancelled";
    EXPECT_TRUE(d.changed(t0 + 60ms));
    // The delay restarts at the last change: 60 ms plus 300 ms is 360 ms. A reload at 300 ms would
    // mean that the first change still counted.
    EXPECT_FALSE(d.takeDue(t0 + 300ms));
    EXPECT_FALSE(d.takeDue(t0 + 359ms));
    EXPECT_TRUE(d.takeDue(t0 + 360ms));
    EXPECT_FALSE(d.pending());
    EXPECT_FALSE(d.takeDue(t0 + 10s)) << "once only";
    EXPECT_FALSE(d.changed(t0 + 10s)) << "nothing left to cancel";
}

TEST(ReloadDebounceTest, TheWaitForEventsEndsWhenTheReloadIsDue) {
    ReloadDebounce d(300ms);
    struct Case {
        const char* name;
        std::chrono::milliseconds at;  // after the change at t0
        std::chrono::milliseconds poll;
        std::chrono::milliseconds wait;
        std::chrono::milliseconds left;
    };
    const Case cases[] = {
        {"poll shorter than the time left", 0ms, 100ms, 100ms, 300ms},
        {"time left shorter than the poll", 0ms, 500ms, 300ms, 300ms},
        {"part of the delay gone", 250ms, 500ms, 50ms, 50ms},
        {"due", 300ms, 500ms, 0ms, 0ms},
        {"overdue", 2s, 500ms, 0ms, 0ms},
    };
    d.changed(t0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The wait is the smaller of the poll and the time left. At 250 ms, 50 ms remain, so a 500
        // ms poll shrinks to 50; past the due time both values stop at zero.
        EXPECT_EQ(d.waitAtMost(t0 + c.at, c.poll), c.wait);
        EXPECT_EQ(d.left(t0 + c.at), c.left);
    }
    // Taking the due reload clears the schedule.
    d.takeDue(t0 + 300ms);
    EXPECT_EQ(d.waitAtMost(t0 + 300ms, 500ms), 500ms) << "nothing scheduled: the whole poll";
    EXPECT_EQ(d.left(t0 + 300ms), 0ms);
}

}  // namespace
