#pragma once
#include "platform/runtime/Executors.hpp"

namespace orv::test {

// Pool sizes for a test: a few threads, not the production dozens.
platform::Executors::Sizes smallExecutors(int eventLoops = 2, int workers = 2);

}  // namespace orv::test
