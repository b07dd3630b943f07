#pragma once
#include <source_location>

#include "platform/threads/ThreadRecord.hpp"
#include "platform/threads/ThreadState.hpp"

namespace orv::platform {

// A frame of the calling thread for the thread snapshots, from construction to destruction:
// put one at the top of a service operation, and one around each wait with the state the
// thread is in meanwhile. Frames are partial by design: only scopes marked so appear. Costs a
// few relaxed stores; nothing on a thread that is not registered.
class DiagScope {
public:
    explicit DiagScope(std::source_location where = std::source_location::current()) : DiagScope(nullptr, where) {}
    // A wait: the thread reads `state` (WAITING or TIMED_WAITING) until the scope ends.
    explicit DiagScope(ThreadState state, std::source_location where = std::source_location::current());
    // A frame under a name of its own ("boost::asio::thread_pool::attach") for code that
    // names no function of ours.
    explicit DiagScope(const char* qualifiedName, std::source_location where = std::source_location::current());
    ~DiagScope();
    DiagScope(const DiagScope&) = delete;
    DiagScope& operator=(const DiagScope&) = delete;

private:
    ThreadRecord* record_;
    bool changesState_ = false;
    ThreadState previous_ = ThreadState::RUNNABLE;
};

}  // namespace orv::platform
