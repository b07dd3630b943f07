#pragma once
#include <chrono>
#include <string>

namespace orv::core {

// ISO-8601 texts of instants, with the fraction in groups of three digits and none when it is
// zero. Pure and thread-safe.
class Iso8601 {
public:
    Iso8601() = delete;

    // In UTC with the seconds always: "2026-01-02T03:04:05.500Z".
    static std::string utc(std::chrono::system_clock::time_point t);
    // In the local zone with its offset ("Z" for none); the seconds are left out when they and
    // the fraction are zero: "2026-01-02T03:04+01:00".
    static std::string local(std::chrono::system_clock::time_point t);
};

}  // namespace orv::core
