#include "controllers/client/ControllerTimeouts.hpp"

#include "controllers/client/ControllerIndex.hpp"

namespace orv::controllers {

std::int64_t ControllerTimeouts::forAddress(const core::AppConfig& config, std::optional<std::string_view> ip) {
    return ControllerIndex::of(config)->timeoutMs(ip);
}

}  // namespace orv::controllers
