#pragma once
#include <chrono>
#include <cstdint>
#include <functional>

namespace orv::test {

// Polls `condition` until it holds or `limit` has passed; the last answer of the condition.
// Limits are generous: the machine may be busy compiling.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(10));

// Whole milliseconds from `a` to `b`.
std::int64_t msBetween(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b);

}  // namespace orv::test
