/*
 * Takes two pool sizes from the caller and fixes the other two at one.
 */
#include "support/SmallExecutors.hpp"

namespace orv::test {

platform::Executors::Sizes smallExecutors(int eventLoops, int workers) {
    platform::Executors::Sizes s;
    s.eventLoops = eventLoops;
    s.workers = workers;
    s.blocking = 1;
    s.forkJoin = 1;
    return s;
}

}  // namespace orv::test
