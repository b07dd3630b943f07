/*
 * Keeps one current record per registered thread, keyed by thread id, and joins these records with
 * the process's task list to answer snapshots, counts and the deadlock search. A thread registers
 * itself; its thread-local entry shares the record with the map and takes it out when the thread
 * ends. A new name or the pool mark replaces the record, and the old one stays with the thread.
 * One mutex guards both the record map and the set of known mutexes, while the peak is an atomic
 * outside it.
 */
#include "platform/threads/ThreadRegistry.hpp"

#include <algorithm>
#include <set>

#include "platform/threads/DiagMutex.hpp"
#include "platform/threads/ProcTasks.hpp"

namespace orv::platform {

// The calling thread's entry: leaves the registry when the thread ends.
struct CurrentThreadEntry {
    std::shared_ptr<ThreadRecord> record;
    // Records replaced by a renaming: scopes opened before it still pop their frames there.
    std::vector<std::shared_ptr<ThreadRecord>> replaced;
    ~CurrentThreadEntry() {
        if (record) ThreadRegistry::instance().remove(record.get());
    }
};

namespace {
thread_local CurrentThreadEntry tEntry;
// Plain copy of tEntry.record's pointer, so that current() needs no lock; whoever replaces the
// record must set both.
thread_local ThreadRecord* tRecord = nullptr;
}  // namespace

ThreadRegistry& ThreadRegistry::instance() {
    // Never destroyed: threads may end after static destruction began.
    static ThreadRegistry* registry = new ThreadRegistry();
    return *registry;
}

ThreadRecord* ThreadRegistry::current() { return tRecord; }

// The pool flag is read before retireCurrent() empties tEntry.record, so a renamed pool thread
// stays a pool thread.
void ThreadRegistry::registerCurrent(std::string name) {
    const bool pool = tEntry.record && tEntry.record->poolThread();
    auto record = std::make_shared<ThreadRecord>(std::move(name), ProcTasks::currentId(), pool);
    retireCurrent();
    tEntry.record = record;
    tRecord = record.get();
    add(std::move(record));
    // Counting here lets the peak rise with a new thread even if nobody takes a snapshot while it
    // lives.
    notePeak(static_cast<int>(ProcTasks::ids().size()));
}

void ThreadRegistry::markPoolThread() {
    const std::string name = tEntry.record ? tEntry.record->name() : "thread-" + std::to_string(ProcTasks::currentId());
    auto record = std::make_shared<ThreadRecord>(name, ProcTasks::currentId(), true);
    retireCurrent();
    tEntry.record = record;
    tRecord = record.get();
    add(std::move(record));
}

// Leaves tEntry.record null and tRecord still on the old record, so the caller must set both right
// after it.
void ThreadRegistry::retireCurrent() {
    if (!tEntry.record) return;
    remove(tEntry.record.get());
    tEntry.replaced.push_back(std::move(tEntry.record));
}

void ThreadRegistry::add(std::shared_ptr<ThreadRecord> record) {
    std::lock_guard lock(mutex_);
    // The move happens in the assignment, after record->tid() was read for the key.
    records_[record->tid()] = std::move(record);
}

void ThreadRegistry::remove(const ThreadRecord* record) {
    std::lock_guard lock(mutex_);
    const auto it = records_.find(record->tid());
    // The system may give an ended thread's id to a new thread. The pointer check keeps a late
    // removal from erasing the newcomer's record under the same id.
    if (it != records_.end() && it->second.get() == record) records_.erase(it);
}

void ThreadRegistry::notePeak(int count) {
    int seen = peak_.load(std::memory_order_relaxed);
    // A failed exchange reloads `seen`. With a peak of 10 and a count of 12, another thread
    // storing 15 first makes `seen` 15, and the loop ends without lowering it.
    while (count > seen && !peak_.compare_exchange_weak(seen, count, std::memory_order_relaxed)) {
    }
}

std::vector<ThreadInfo> ThreadRegistry::takeSnapshot() {
    const std::vector<long> ids = ProcTasks::ids();
    notePeak(static_cast<int>(ids.size()));
    std::unordered_map<long, std::shared_ptr<ThreadRecord>> records;
    {
        std::lock_guard lock(mutex_);
        records.reserve(records_.size());
        // The copied pointers keep the records alive if their threads end now, and the slower
        // reading below runs without the lock.
        records = records_;
    }
    std::vector<ThreadInfo> out;
    out.reserve(ids.size());
    for (const long tid : ids) {
        ThreadInfo info;
        info.tid = tid;
        const auto it = records.find(tid);
        std::optional<ThreadState> waiting;
        if (it != records.end()) {
            const ThreadRecord& r = *it->second;
            info.name = r.name();
            info.state = r.state();
            info.stack = r.frames();
            // A wait the pool thread reported itself wins; the kernel is asked just when the
            // record says RUNNABLE.
            if (r.poolThread() && info.state == ThreadState::RUNNABLE) waiting = r.kernelWaitState();
        } else {
            info.name = ProcTasks::name(tid);
            if (info.name.empty()) continue;  // ended meanwhile
            waiting = ProcTasks::waitState(tid);
        }
        if (waiting) info.state = *waiting;
        out.push_back(std::move(info));
    }
    return out;
}

std::string ThreadRegistry::nameOf(long tid) {
    std::lock_guard lock(mutex_);
    const auto it = records_.find(tid);
    return it != records_.end() ? it->second->name() : "thread-" + std::to_string(tid);
}

int ThreadRegistry::liveThreadCount() {
    const int n = static_cast<int>(ProcTasks::ids().size());
    notePeak(n);
    return n;
}

int ThreadRegistry::peakThreadCount() { return peak_.load(std::memory_order_relaxed); }

void ThreadRegistry::addMutex(const DiagMutex* m) {
    // The set holds plain pointers, so a mutex must be removed before it is destroyed: the
    // deadlock search reads through them.
    std::lock_guard lock(mutex_);
    mutexes_.insert(m);
}

void ThreadRegistry::removeMutex(const DiagMutex* m) {
    std::lock_guard lock(mutex_);
    mutexes_.erase(m);
}

std::vector<std::string> ThreadRegistry::findDeadlockedThreads() {
    // Under the lock, so that every mutex followed is still alive.
    std::lock_guard lock(mutex_);
    // Who waits for whom: a waiting thread points at the holder of the lock it wants.
    std::unordered_map<long, long> waitsFor;
    for (const auto& [tid, r] : records_) {
        const DiagMutex* m = r->waitingFor.load(std::memory_order_acquire);
        // The pointer is looked up in the set before it is followed, as the mutex may be gone by
        // now.
        if (!m || !mutexes_.count(m)) continue;
        const long owner = m->ownerTid();
        if (owner != 0 && owner != tid) waitsFor[tid] = owner;
    }
    std::set<long> inCycle;
    // Each thread has at most one edge, so there is a single chain to follow. With 1->2, 2->3 and
    // 3->2, starting at 1 stops on meeting 2 again and adds nothing; starting at 2 comes back to 2
    // and adds 2 and 3.
    for (const auto& [start, first] : waitsFor) {
        std::vector<long> path{start};
        long at = first;
        while (true) {
            if (at == start) {
                inCycle.insert(path.begin(), path.end());
                break;
            }
            if (std::find(path.begin(), path.end(), at) != path.end()) break;  // a cycle without `start`
            const auto next = waitsFor.find(at);
            if (next == waitsFor.end()) break;
            path.push_back(at);
            at = next->second;
        }
    }
    std::vector<std::string> names;
    // Every id here was a key of waitsFor, taken from records_ under this same lock, so at() finds
    // it. Calling nameOf() would lock mutex_ a second time.
    for (const long tid : inCycle) names.push_back(records_.at(tid)->name());
    return names;
}

}  // namespace orv::platform
