#include "core/RequestSnapshot.hpp"

#include "core/AppConfig.hpp"

namespace orv::core {

platform::RequestFilter RequestSnapshot::filter(const AppConfig& config) {
    return [&config](platform::HttpRequest& request) -> std::optional<platform::HttpResponse> {
        of(request, config);
        return std::nullopt;
    };
}

std::shared_ptr<const ConfigSnapshot> RequestSnapshot::of(platform::HttpRequest& request, const AppConfig& config) {
    // Only this class attaches it, so the slot always holds a ConfigSnapshot.
    if (!request.snapshot) request.snapshot = config.getSnapshot();
    return std::static_pointer_cast<const ConfigSnapshot>(request.snapshot);
}

}  // namespace orv::core
