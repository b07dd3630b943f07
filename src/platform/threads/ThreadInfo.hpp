#pragma once
#include <string>
#include <vector>

#include "platform/threads/ThreadState.hpp"

namespace orv::platform {

// One frame of a thread snapshot: the unit that declares the function ("orv::core::AppConfig"),
// the function's name ("update") and its one-line text ("orv::core::AppConfig::update(AppConfig.cpp:120)").
struct StackFrame {
    std::string className;
    std::string functionName;
    std::string text;
};

// One thread as a snapshot saw it; the stack runs from the innermost frame outwards.
struct ThreadInfo {
    std::string name;
    long tid = 0;
    ThreadState state = ThreadState::RUNNABLE;
    std::vector<StackFrame> stack;
};

}  // namespace orv::platform
