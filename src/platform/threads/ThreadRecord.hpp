#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/threads/ThreadInfo.hpp"

namespace orv::platform {

class DiagMutex;

// The live record of one registered thread. Only its own thread changes the state and the
// frames (one atomic store per change); any thread may read them. Frames are kept up to
// kMaxFrames deep; deeper ones are counted but not kept.
class ThreadRecord {
public:
    static constexpr int kMaxFrames = 32;

    // A frame as pushed: texts with static storage (string literals, std::source_location).
    struct Site {
        const char* qualifiedName = nullptr;  // when set, replaces the name read from `function`
        const char* function = nullptr;  // std::source_location::function_name()
        const char* file = nullptr;
        std::uint32_t line = 0;
    };

    ThreadRecord(std::string name, long tid, bool poolThread);
    ~ThreadRecord();
    ThreadRecord(const ThreadRecord&) = delete;
    ThreadRecord& operator=(const ThreadRecord&) = delete;

    const std::string& name() const { return name_; }
    long tid() const { return tid_; }
    // Idle waits of a pool thread happen inside library code: the snapshot asks the kernel.
    bool poolThread() const { return poolThread_; }
    // The kernel's wait state of a pool thread (see ProcTasks::waitState); nothing for others.
    std::optional<ThreadState> kernelWaitState() const;

    ThreadState state() const { return state_.load(std::memory_order_relaxed); }
    // Returns the state it replaces.
    ThreadState exchangeState(ThreadState s) { return state_.exchange(s, std::memory_order_relaxed); }

    void push(const Site& site);
    void pop();
    // Innermost first; empty when the frames kept changing while read.
    std::vector<StackFrame> frames() const;

    // The lock this thread waits to enter, set only while it waits.
    std::atomic<const DiagMutex*> waitingFor{nullptr};

    // The text form of a frame: qualified name, file base name and line.
    static StackFrame describe(const Site& site);

private:
    static const StackFrame& cachedDescription(const Site& site);

public:
private:
    struct Slot {
        std::atomic<const char*> qualifiedName{nullptr};
        std::atomic<const char*> function{nullptr};
        std::atomic<const char*> file{nullptr};
        std::atomic<std::uint32_t> line{0};
    };

    const std::string name_;
    const long tid_;
    const bool poolThread_;
    const int syscallFd_;  // pool threads only
    std::atomic<ThreadState> state_{ThreadState::RUNNABLE};
    std::atomic<int> depth_{0};
    // Odd while the owner changes the frames.
    std::atomic<std::uint32_t> version_{0};
    std::array<Slot, kMaxFrames> slots_;
};

}  // namespace orv::platform
