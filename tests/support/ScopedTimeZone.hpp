#pragma once
#include <string>

#include "support/ScopedEnv.hpp"

namespace orv::test {

// Runs with a fixed POSIX time zone ("UTC0", "CET-1", ...) and restores the previous one.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const std::string& tz);

private:
    // Members go in reverse order: TZ is restored first, then re-read.
    struct Retzset {
        ~Retzset();
    } retzset_;
    ScopedEnv env_;
};

}  // namespace orv::test
