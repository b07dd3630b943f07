#pragma once
#include <string_view>

namespace orv::platform {

// What a thread is doing, as the diagnostics print it. RUNNABLE also covers a thread inside a
// call into the operating system that is not a wait for another thread (an idle event loop in
// epoll reads RUNNABLE).
enum class ThreadState { NEW, RUNNABLE, BLOCKED, WAITING, TIMED_WAITING, TERMINATED };

std::string_view threadStateName(ThreadState s);

}  // namespace orv::platform
