#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/ConfigDTO.hpp"
#include "core/ConfigSnapshot.hpp"
#include "inventory/DiscoveryExecutor.hpp"
#include "platform/http/HttpRequest.hpp"
#include "platform/http/HttpResponse.hpp"

namespace orv::core {
class AppConfig;
}
namespace orv::controllers {
class HttpClientProvider;
}  // namespace orv::controllers
namespace orv::platform {
class Router;
}

namespace orv::inventory {

// "/api/v2/management/controllers" (list, add or complete, change, remove), ".../mdns/discover"
// and ".../mdns/addcontroller". Every change is one configuration edit: look-up, test and
// change happen under the store's lock and are saved together, or not at all. A refusal of the
// edit (HttpException) or of the store (ConfigExceptionMapper: 500 "Failed to save
// configuration") propagates to the server's mappers. The registry operations and adoption run on the worker pool;
// discovery answers from the event loop once its job on the "mdns-discovery" thread is done.
class MdnsResource {
public:
    static constexpr std::int64_t kDiscoveryTimeoutMs = 2000;
    static constexpr std::int64_t kAdoptionProbeTimeoutMs = 2000;
    static constexpr const char* kLegacyPrefix = "LEGACY-";

    // The discovery itself: blocking, given the listening time; the controllers found as JSON.
    using Discover = std::function<boost::json::array(std::int64_t timeoutMs)>;

    MdnsResource(core::AppConfig& appConfig, controllers::HttpClientProvider& clients, Discover discover);

    void registerRoutes(platform::Router& router);

    platform::HttpResponse listControllers(const platform::HttpRequest& request);
    platform::HttpResponse addControllerDirect(const platform::HttpRequest& request);
    platform::HttpResponse updateController(const platform::HttpRequest& request);
    platform::HttpResponse deleteController(const platform::HttpRequest& request);
    platform::HttpResponse mdnsAddController(const platform::HttpRequest& request);
    boost::asio::awaitable<platform::HttpResponse> mdnsDiscover(platform::HttpRequest& request);

    // Stop hook: no discovery starts any more; those waiting or running are answered
    // 500 "mDNS discovery failed: stopped" at once.
    void shutdownExecutor();

    // A registry entry as the configuration file writes it.
    static boost::json::object controllerJson(const core::ConfigDTO::ControllerSpec& spec);

private:
    struct Probe {
        std::optional<std::string> hostname;
        std::optional<std::string> firmware;
    };
    Probe probeForAdoption(const std::shared_ptr<const core::ConfigSnapshot>& snapshot, const std::string& address);

    core::AppConfig& appConfig_;
    controllers::HttpClientProvider& clients_;
    Discover discover_;
    std::shared_ptr<DiscoveryExecutor> discoveryExecutor_;
};

}  // namespace orv::inventory
