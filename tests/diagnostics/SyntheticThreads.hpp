/*
 * Supplies thread data made up by a test in place of the real threads of the process. A test
 * builds entries with thread(), hands over a series of snapshots with script(), and the code under
 * test then draws them through the ThreadSnapshotProvider interface. Snapshots and deadlock names
 * are shared under one mutex, and the counters are atomic, so a test may change them while another
 * thread reads.
 */
#pragma once
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "platform/threads/ThreadSnapshotProvider.hpp"

namespace orv::diagnostics_test {

using platform::ThreadInfo;
using platform::ThreadState;

// A thread with `frames` frames "orv::test::Unit<i>::step<i>(Unit.cpp:<i>)", innermost first.
inline ThreadInfo thread(std::string name, ThreadState state, int frames = 0) {
    ThreadInfo t;
    t.name = std::move(name);
    t.state = state;
    for (int i = 0; i < frames; ++i) {
        const std::string unit = "orv::test::Unit" + std::to_string(i);
        // The line in the text is one higher than the index: frame 0 reads
        // "orv::test::Unit0::step0(Unit.cpp:1)".
        t.stack.push_back({unit, "step" + std::to_string(i),
                           unit + "::step" + std::to_string(i) + "(Unit.cpp:" + std::to_string(i + 1) + ")"});
    }
    return t;
}

// Snapshots given by the test: the n-th call gets the n-th one, later calls the last one.
class SyntheticThreads : public platform::ThreadSnapshotProvider {
public:
    void script(std::vector<std::vector<ThreadInfo>> snapshots) {
        std::lock_guard lock(mutex_);
        snapshots_ = std::move(snapshots);
        // A new script starts from its first snapshot, however many calls came before.
        calls_ = 0;
    }
    void setDeadlocked(std::vector<std::string> names) {
        std::lock_guard lock(mutex_);
        deadlocked_ = std::move(names);
    }
    void setCounts(int live, int peak) {
        // These are two separate stores without the mutex, so a reader in between can see the new
        // live count beside the old peak.
        live_ = live;
        peak_ = peak;
    }
    int calls() const { return calls_.load(); }

    std::vector<ThreadInfo> takeSnapshot() override {
        std::lock_guard lock(mutex_);
        // The value before the increment is the index of this call. The call counts even when no
        // script is set, so calls() also works for tests that need no threads.
        const std::size_t n = static_cast<std::size_t>(calls_++);
        // This check must come first: with an empty list, size() - 1 would wrap round to a huge
        // unsigned number and the index would be out of range.
        if (snapshots_.empty()) return {};
        // With two snapshots, successive calls use the indexes 0, 1, 1, 1. The result is a copy,
        // so a later script() does not disturb it.
        return snapshots_[std::min(n, snapshots_.size() - 1)];
    }
    int liveThreadCount() override { return live_; }
    int peakThreadCount() override { return peak_; }
    std::vector<std::string> findDeadlockedThreads() override {
        std::lock_guard lock(mutex_);
        return deadlocked_;
    }

private:
    std::mutex mutex_;
    std::vector<std::vector<ThreadInfo>> snapshots_;
    std::vector<std::string> deadlocked_;
    std::atomic<int> calls_{0};
    std::atomic<int> live_{0};
    std::atomic<int> peak_{0};
};

}  // namespace orv::diagnostics_test
