/*
 * Maps each thread state to a fixed name; the views point at string literals, so they stay valid
 * for the whole run.
 */
#include "platform/threads/ThreadState.hpp"

namespace orv::platform {

std::string_view threadStateName(ThreadState s) {
    switch (s) {
        case ThreadState::NEW:
            return "NEW";
        case ThreadState::RUNNABLE:
            return "RUNNABLE";
        case ThreadState::BLOCKED:
            return "BLOCKED";
        case ThreadState::WAITING:
            return "WAITING";
        case ThreadState::TIMED_WAITING:
            return "TIMED_WAITING";
        case ThreadState::TERMINATED:
            return "TERMINATED";
    }
    // Reached just for a value outside the enumerators, such as one made by a cast.
    return "RUNNABLE";
}

}  // namespace orv::platform
