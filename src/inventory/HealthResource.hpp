#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "controllers/client/ControllerResponse.hpp"
#include "controllers/fanout/ApiV2Service.hpp"
#include "controllers/fanout/ControllerFilterResult.hpp"
#include "core/ConfigSnapshot.hpp"
#include "inventory/BridgeHealthDTO.hpp"
#include "inventory/FirmwareDetectionService.hpp"
#include "platform/http/HttpRequest.hpp"
#include "platform/http/HttpResponse.hpp"

namespace orv::core {
class AppConfig;
}
namespace orv::controllers {
class ControllerBroadcastHelper;
}
namespace orv::platform {
class Router;
}

namespace orv::inventory {

// GET/POST "/api/v2/management/health" for any logged-in user: the health of all registered
// controllers, or of the listed ones. Runs on the event loop and never waits on a thread: the
// stages (resolve, detect missing firmware versions, probe, retry on Wi-Fi, fold) are chained
// on the pending results of the dispatcher; the saves run on the worker pool.
class HealthResource {
public:
    static constexpr const char* kModernFirmware = "2.0.0";
    using LaunchMode = std::function<std::string()>;
    // Registry hostname -> the answer held for it, in insertion order.
    using ResponsesByHostname = std::vector<std::pair<std::string, controllers::ControllerResponse>>;
    using MacsByIp = std::map<std::string, std::optional<std::string>>;

    HealthResource(core::AppConfig& appConfig, controllers::ApiV2Service& apiv2service,
                   FirmwareDetectionService& firmwareDetectionService,
                   controllers::ControllerBroadcastHelper& broadcastHelper, LaunchMode launchMode, std::string appVersion,
                   boost::asio::any_io_executor blocking);

    void registerRoutes(platform::Router& router);

    boost::asio::awaitable<platform::HttpResponse> getBridgeHealth(platform::HttpRequest& request);
    boost::asio::awaitable<platform::HttpResponse> postBridgeHealth(platform::HttpRequest& request);
    boost::asio::awaitable<platform::HttpResponse> handleHealthRequest(controllers::ControllerFilterResult filter);

    // The fold of the answers into the reply, each target described by the registry entry it
    // was resolved against and the firmware version detected for it in this request, if any.
    // The versions the controllers reported are added to `reported` (target address ->
    // version) for the caller to record.
    BridgeHealthDTO buildHealthResponse(const controllers::ApiV2Service::Targets& targets,
                                        const ResponsesByHostname& responses, const MacsByIp& macs,
                                        const FirmwareDetectionService::Versions& detected,
                                        FirmwareDetectionService::Versions& reported) const;

private:
    using Snapshot = std::shared_ptr<const core::ConfigSnapshot>;
    struct Probes;

    boost::asio::awaitable<platform::HttpResponse> allControllers(Snapshot snapshot);
    // Steps of one request, in order.
    boost::asio::awaitable<FirmwareDetectionService::Versions> detectUnknown(
        const controllers::ApiV2Service::Targets& targets);
    boost::asio::awaitable<Probes> probe(const controllers::ApiV2Service::Targets& targets,
                                         const FirmwareDetectionService::Versions& detected);
    boost::asio::awaitable<void> retryOnWifi(const controllers::ApiV2Service::Targets& targets,
                                             ResponsesByHostname& responses);
    boost::asio::awaitable<void> record(FirmwareDetectionService::Versions versions);
    platform::HttpResponse reply(const BridgeHealthDTO& dto) const;

    core::AppConfig& appConfig;
    controllers::ApiV2Service& apiv2service;
    FirmwareDetectionService& firmwareDetectionService;
    controllers::ControllerBroadcastHelper& broadcastHelper;
    LaunchMode launchMode_;
    std::string appVersion;
    boost::asio::any_io_executor blocking_;
};

}  // namespace orv::inventory
