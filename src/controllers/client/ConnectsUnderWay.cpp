#include "controllers/client/ConnectsUnderWay.hpp"

#include "platform/log/ThreadName.hpp"

namespace orv::controllers {

void ConnectsUnderWay::Entry::begin(ConnectsUnderWay& owner, const std::string& route) {
    end();
    route_ = &route;
    thread_ = platform::ThreadName::get();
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
    for (auto& e : entries_) e.owner_ = nullptr;
    entries_.clear();
}

std::vector<ConnectsUnderWay::Connect> ConnectsUnderWay::list() const {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    std::vector<Connect> out;
    out.reserve(entries_.size());
    for (const auto& e : entries_)
        out.push_back({*e.route_, e.thread_, std::chrono::duration_cast<std::chrono::milliseconds>(now - e.since_)});
    return out;
}

}  // namespace orv::controllers
