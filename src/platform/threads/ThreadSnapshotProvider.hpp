#pragma once
#include <string>
#include <vector>

#include "platform/threads/ThreadInfo.hpp"

namespace orv::platform {

// Where the diagnostics read the runtime's threads. Each call takes a fresh reading; none
// stops, pauses or signals a thread. Thread-safe.
class ThreadSnapshotProvider {
public:
    virtual ~ThreadSnapshotProvider() = default;
    // Every live thread at about one instant.
    virtual std::vector<ThreadInfo> takeSnapshot() = 0;
    // Threads alive now; the peak follows every count taken.
    virtual int liveThreadCount() = 0;
    // The most threads seen alive at once since the process started.
    virtual int peakThreadCount() = 0;
    // Names of threads that wait in a cycle for locks the others hold; empty without one.
    virtual std::vector<std::string> findDeadlockedThreads() = 0;
};

}  // namespace orv::platform
