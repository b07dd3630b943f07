#pragma once
#include <functional>
#include <memory>

#include "core/AppConfig.hpp"

namespace orv::security {

// How the access-control components change the configuration: through the store's single
// writer entry point, or through a replacement that wraps it (tests use one to make saves fail,
// which file permissions cannot do for root).
class ConfigWriter {
public:
    using Edit = std::function<void(core::ConfigDTO&)>;
    using UpdateFunction = std::function<std::shared_ptr<const core::ConfigDTO>(const Edit&)>;

    explicit ConfigWriter(core::AppConfig& store);
    ConfigWriter(core::AppConfig& store, UpdateFunction update);

    core::AppConfig& store() const { return *store_; }
    // Same contract as AppConfig::update.
    std::shared_ptr<const core::ConfigDTO> update(const Edit& edit) const;

private:
    core::AppConfig* store_;
    UpdateFunction update_;
};

}  // namespace orv::security
