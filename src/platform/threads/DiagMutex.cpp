/*
 * Wraps a std::mutex so that its holder and its waiters can be read from other threads; each
 * instance is registered with the ThreadRegistry from construction to destruction.
 */
#include "platform/threads/DiagMutex.hpp"

#include "platform/threads/ProcTasks.hpp"
#include "platform/threads/ThreadRegistry.hpp"

namespace orv::platform {

DiagMutex::DiagMutex(const char* name) : name_(name) { ThreadRegistry::instance().addMutex(this); }

DiagMutex::~DiagMutex() { ThreadRegistry::instance().removeMutex(this); }

void DiagMutex::lock() {
    // A free lock is taken here at once, without touching the thread's record.
    if (!mutex_.try_lock()) {
        ThreadRecord* self = ThreadRegistry::current();
        if (self) {
            self->waitingFor.store(this, std::memory_order_release);
            const ThreadState before = self->exchangeState(ThreadState::BLOCKED);
            mutex_.lock();
            self->exchangeState(before);
            self->waitingFor.store(nullptr, std::memory_order_release);
        } else {
            mutex_.lock();
        }
    }
    owner_.store(ProcTasks::currentId(), std::memory_order_release);
}

bool DiagMutex::try_lock() {
    if (!mutex_.try_lock()) return false;
    owner_.store(ProcTasks::currentId(), std::memory_order_release);
    return true;
}

void DiagMutex::unlock() {
    // Cleared while the mutex is still held; after the release, this store could wipe the
    // identifier of the next holder.
    owner_.store(0, std::memory_order_release);
    mutex_.unlock();
}

}  // namespace orv::platform
