/*
 * Reference-counts one mutex per name, so a slot lives exactly as long as some guard holds it or
 * waits for it.
 */
#include "firmware/FirmwareNameLocks.hpp"

namespace orv::firmware {

FirmwareNameLocks::Guard::Guard(FirmwareNameLocks& owner, std::string name) : owner_(owner), name_(std::move(name)) {
    {
        std::lock_guard l(owner_.mapMutex_);
        Slot& slot = owner_.slots_[name_];
        ++slot.users;
        mutex_ = slot.mutex;
    }
    // Taken after mapMutex_ is released, so waiting for one name does not stop guards of other
    // names.
    mutex_->lock();
}

FirmwareNameLocks::Guard::~Guard() {
    mutex_->unlock();
    std::lock_guard l(owner_.mapMutex_);
    auto it = owner_.slots_.find(name_);
    if (it != owner_.slots_.end() && --it->second.users == 0) owner_.slots_.erase(it);
}

}  // namespace orv::firmware
