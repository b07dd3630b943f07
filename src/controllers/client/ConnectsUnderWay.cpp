/*
 * Tracks connects by linking each Entry itself into its owner's list under the owner's mutex:
 * begin() links, end() unlinks, and list() copies the marks out before turning thread ids into
 * names.
 */
#include "controllers/client/ConnectsUnderWay.hpp"

#include "platform/threads/ProcTasks.hpp"
#include "platform/threads/ThreadRegistry.hpp"

namespace orv::controllers {

void ConnectsUnderWay::Entry::begin(ConnectsUnderWay& owner, const std::string& route) {
    // An intrusive hook can sit in only one list at a time, so an earlier mark must go before
    // push_back.
    end();
    route_ = &route;
    threadId_ = platform::ProcTasks::currentId();
    since_ = std::chrono::steady_clock::now();
    std::lock_guard lock(owner.mutex_);
    owner.entries_.push_back(*this);
    owner_ = &owner;
}

void ConnectsUnderWay::Entry::end() {
    if (!owner_) return;
    std::lock_guard lock(owner_->mutex_);
    owner_->entries_.erase(owner_->entries_.iterator_to(*this));
    owner_ = nullptr;
}

ConnectsUnderWay::~ConnectsUnderWay() {
    std::lock_guard lock(mutex_);
    // With owner_ cleared, a later end() returns early instead of locking a destroyed mutex.
    for (auto& e : entries_) e.owner_ = nullptr;
    entries_.clear();
}

std::vector<ConnectsUnderWay::Connect> ConnectsUnderWay::list() const {
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::pair<Connect, long>> read;
    {
        std::lock_guard lock(mutex_);
        read.reserve(entries_.size());
        // Routes are copied under the lock, since the pointer need only stay valid while the entry
        // is marked.
        for (const auto& e : entries_)
            read.push_back(
                {{*e.route_, {}, std::chrono::duration_cast<std::chrono::milliseconds>(now - e.since_)}, e.threadId_});
    }
    // Names are looked up outside the lock, so an exchange never waits on the registry.
    std::vector<Connect> out;
    out.reserve(read.size());
    for (auto& [c, tid] : read) {
        c.thread = platform::ThreadRegistry::instance().nameOf(tid);
        out.push_back(std::move(c));
    }
    return out;
}

}  // namespace orv::controllers
