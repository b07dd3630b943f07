#pragma once
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/threads/ThreadRecord.hpp"
#include "platform/threads/ThreadSnapshotProvider.hpp"

namespace orv::platform {

class DiagMutex;

// The process's named threads. A thread enters when it is named (ThreadName::set) and leaves
// when it ends. Snapshots list every live thread: registered ones with their state and frames,
// the others (library and runtime threads) with the kernel's name and no frames. A registered
// thread reads its own state (RUNNABLE unless an instrumented wait or a contended DiagMutex
// says otherwise); pool threads, whose idle waits happen inside library code, and unregistered
// threads read WAITING or TIMED_WAITING from the kernel while they sleep in a wait.
class ThreadRegistry : public ThreadSnapshotProvider {
public:
    static ThreadRegistry& instance();

    // Registers (or renames) the calling thread; removed again when the thread ends.
    void registerCurrent(std::string name);
    // Marks the calling thread as a pool thread (see above); registers it first if needed.
    void markPoolThread();
    // The calling thread's record; null when it is not registered.
    static ThreadRecord* current();

    // The registered name of a thread, else "thread-<tid>".
    std::string nameOf(long tid);

    std::vector<ThreadInfo> takeSnapshot() override;
    int liveThreadCount() override;
    int peakThreadCount() override;
    std::vector<std::string> findDeadlockedThreads() override;

    void addMutex(const DiagMutex* m);
    void removeMutex(const DiagMutex* m);

private:
    ThreadRegistry() = default;
    void add(std::shared_ptr<ThreadRecord> record);
    void remove(const ThreadRecord* record);
    void retireCurrent();
    void notePeak(int count);
    friend struct CurrentThreadEntry;

    std::mutex mutex_;
    std::unordered_map<long, std::shared_ptr<ThreadRecord>> records_;
    std::unordered_set<const DiagMutex*> mutexes_;
    std::atomic<int> peak_{0};
};

}  // namespace orv::platform
