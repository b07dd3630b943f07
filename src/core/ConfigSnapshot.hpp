#pragma once
#include <memory>

#include "core/ConfigDTO.hpp"
#include "core/ControllerIndex.hpp"

namespace orv::core {

// One configuration as the store swapped it in, with the registry index built from it in the
// same swap. Immutable and shared: a request keeps one from routing to its reply, so every
// lookup it makes answers from the same registry even when a reload swaps another one in.
class ConfigSnapshot {
public:
    explicit ConfigSnapshot(std::shared_ptr<const ConfigDTO> config) : config_(std::move(config)), controllers_(*config_) {}
    ConfigSnapshot(const ConfigSnapshot&) = delete;
    ConfigSnapshot& operator=(const ConfigSnapshot&) = delete;

    const ConfigDTO& config() const { return *config_; }
    const std::shared_ptr<const ConfigDTO>& sharedConfig() const { return config_; }
    const ControllerIndex& controllers() const { return controllers_; }

private:
    std::shared_ptr<const ConfigDTO> config_;
    ControllerIndex controllers_;  // points into *config_
};

}  // namespace orv::core
