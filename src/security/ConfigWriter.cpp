/*
 * Passes each configuration edit to the replacement function if one was given, otherwise to the
 * store.
 */
#include "security/ConfigWriter.hpp"

namespace orv::security {

// Only the address is kept, so the store must outlive this object and its copies.
ConfigWriter::ConfigWriter(core::AppConfig& store) : store_(&store) {}

ConfigWriter::ConfigWriter(core::AppConfig& store, UpdateFunction update) : store_(&store), update_(std::move(update)) {}

std::shared_ptr<const core::ConfigDTO> ConfigWriter::update(const Edit& edit) const {
    if (update_) return update_(edit);
    return store_->update(edit);
}

}  // namespace orv::security
