#pragma once
#include <atomic>
#include <mutex>

namespace orv::platform {

// A mutex the thread snapshots can see into: a thread waiting to enter it reads BLOCKED, and
// the deadlock check follows who waits for whom. Not recursive. Use it for the long-held locks
// where a stuck bridge would hang (the configuration writer, the self-update lock).
class DiagMutex {
public:
    explicit DiagMutex(const char* name);
    ~DiagMutex();
    DiagMutex(const DiagMutex&) = delete;
    DiagMutex& operator=(const DiagMutex&) = delete;

    void lock();
    bool try_lock();
    void unlock();

    const char* name() const { return name_; }
    // The holder's thread identifier, 0 when free.
    long ownerTid() const { return owner_.load(std::memory_order_acquire); }

private:
    const char* name_;
    std::mutex mutex_;
    std::atomic<long> owner_{0};
};

}  // namespace orv::platform
