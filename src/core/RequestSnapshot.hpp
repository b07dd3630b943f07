#pragma once
#include <memory>

#include "core/ConfigSnapshot.hpp"
#include "platform/http/HttpRequest.hpp"
#include "platform/http/Router.hpp"

namespace orv::core {

class AppConfig;

// The configuration snapshot a request resolves against: taken from the store once, when the
// request is routed, and carried by the request to its reply.
class RequestSnapshot {
public:
    RequestSnapshot() = delete;

    // A route filter that attaches the store's current snapshot to the request and lets it go on.
    static platform::RequestFilter filter(const AppConfig& config);
    // The snapshot the request carries; the store's current one, attached now, when it has none.
    static std::shared_ptr<const ConfigSnapshot> of(platform::HttpRequest& request, const AppConfig& config);
};

}  // namespace orv::core
