#pragma once
#include <optional>
#include <string>
#include <vector>

#include "platform/threads/ThreadState.hpp"

namespace orv::platform {

// What the kernel tells about this process's threads (/proc/self/task), read without
// stopping or signalling any of them.
class ProcTasks {
public:
    // Identifiers of the live threads.
    static std::vector<long> ids();
    // The kernel's name of a thread (at most 15 bytes); empty when it has ended.
    static std::string name(long tid);
    // WAITING or TIMED_WAITING while the thread sleeps in a wait for another thread (a futex)
    // or in a timed sleep; nothing while it runs or sits in any other call.
    static std::optional<ThreadState> waitState(long tid);
    // The calling thread's identifier.
    static long currentId();
};

}  // namespace orv::platform
