/*
 * Runs tasks in first-in, first-out order on a fixed set of named threads. push() queues under
 * mutex_; an idle worker first spins on the queued_ counter and then sleeps on wake_, so work that
 * arrives soon after the last task needs no wake-up. Stopping lets running tasks finish and drops
 * the queued ones.
 */
#include "platform/runtime/HandoffPool.hpp"

#include "platform/log/ThreadName.hpp"
#include "platform/threads/DiagScope.hpp"
#include "platform/threads/ThreadRegistry.hpp"

namespace orv::platform {

HandoffPool::HandoffPool(int threads, std::string namePrefix, int firstIndex, std::chrono::microseconds spin, Start start)
    : spin_(spin),
      workers_(std::make_unique<Worker[]>(static_cast<std::size_t>(std::max(1, threads)))),
      workerCount_(std::max(1, threads)),
      namePrefix_(std::move(namePrefix)),
      firstIndex_(firstIndex) {
    if (start == Start::AtOnce) {
        std::lock_guard lock(mutex_);
        startThreads();
    }
}

// Callers hold mutex_, and started_ keeps this to one call. Each thread keeps a reference to its
// slot in workers_, an array that never changes size.
void HandoffPool::startThreads() {
    started_ = true;
    for (int i = 0; i < workerCount_; ++i)
        threads_.emplace_back(
            [this, &self = workers_[static_cast<std::size_t>(i)], name = namePrefix_ + std::to_string(firstIndex_ + i)] {
                ThreadName::set(name);
                self.record.store(ThreadRegistry::current(), std::memory_order_release);
                alive_.fetch_add(1, std::memory_order_relaxed);
                work(self);
                alive_.fetch_sub(1, std::memory_order_relaxed);
            });
}

int HandoffPool::runningCount() const {
    int n = 0;
    for (int i = 0; i < workerCount_; ++i) {
        const Worker& w = workers_[static_cast<std::size_t>(i)];
        // A busy worker whose thread is blocked inside its task is not counted: of two busy
        // workers, one of them waiting, the result is 1. No lock is taken, so the figure is a
        // momentary estimate.
        if (!w.busy.load(std::memory_order_relaxed)) continue;
        const ThreadRecord* r = w.record.load(std::memory_order_acquire);
        if (!r || r->state() == ThreadState::RUNNABLE) ++n;
    }
    return n;
}

HandoffPool::~HandoffPool() {
    stop();
    shutdown();
    destroy();
}

void HandoffPool::stop() {
    {
        std::lock_guard lock(mutex_);
        if (stopped_ && threads_.empty()) return;
        // Set under the lock so that a worker cannot check the wait condition, miss the flag and
        // then sleep through the notification.
        stopped_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_)
        if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
    threads_.clear();
    std::lock_guard lock(mutex_);
    queue_.clear();
    queued_ = 0;
}

void HandoffPool::push(std::unique_ptr<Task> task) {
    bool wakeOne;
    {
        std::lock_guard lock(mutex_);
        // The task is destroyed without running, and the caller is not told.
        if (stopped_) return;
        if (!started_) startThreads();
        queue_.push_back(std::move(task));
        // The counter mirrors the queue's length so that spinning workers can look without taking
        // the lock.
        queued_.fetch_add(1, std::memory_order_release);
        // A spinning thread will see the item by itself; only wake a sleeper when none spins.
        wakeOne = sleeping_ > 0 && spinning_.load(std::memory_order_acquire) == 0;
    }
    if (wakeOne) wake_.notify_one();
}

std::unique_ptr<HandoffPool::Task> HandoffPool::take() {
    std::lock_guard lock(mutex_);
    if (stopped_ || queue_.empty()) return nullptr;
    auto t = std::move(queue_.front());
    queue_.pop_front();
    queued_.fetch_sub(1, std::memory_order_relaxed);
    return t;
}

void HandoffPool::work(Worker& self) {
    while (!stopped_) {
        if (auto t = take()) {
            self.busy.store(true, std::memory_order_relaxed);
            active_.fetch_add(1, std::memory_order_relaxed);
            t->run();
            active_.fetch_sub(1, std::memory_order_relaxed);
            self.busy.store(false, std::memory_order_relaxed);
            continue;
        }
        spinning_.fetch_add(1, std::memory_order_acq_rel);
        // With spin_ at 0 the loop below never runs its body and the worker goes straight to
        // sleep.
        const auto until = std::chrono::steady_clock::now() + spin_;
        bool seen = false;
        while (!seen && std::chrono::steady_clock::now() < until) {
            seen = queued_.load(std::memory_order_acquire) > 0;
            if (!seen) std::this_thread::yield();
        }
        // Leave the spinners before looking under the lock, so a push either sees this thread
        // as a sleeper to wake or its item is found below.
        spinning_.fetch_sub(1, std::memory_order_acq_rel);
        // Another worker may have taken the item already; take() then returns null and the spin
        // starts over.
        if (seen) continue;
        const DiagScope waitingForWork(ThreadState::WAITING);
        std::unique_lock lock(mutex_);
        ++sleeping_;
        wake_.wait(lock, [this] { return stopped_ || !queue_.empty(); });
        --sleeping_;
    }
}

}  // namespace orv::platform
