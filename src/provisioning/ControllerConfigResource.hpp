#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "controllers/client/ControllerResponse.hpp"
#include "controllers/client/ControllerTarget.hpp"
#include "controllers/fanout/ApiV2Service.hpp"
#include "core/ConfigSnapshot.hpp"
#include "inventory/FirmwareDetectionService.hpp"
#include "platform/http/HttpRequest.hpp"
#include "platform/http/HttpResponse.hpp"
#include "provisioning/ApiV2ControllersSetupRequest.hpp"
#include "provisioning/ApiV2SetConfigsRequest.hpp"
#include "provisioning/ControllerConfigResponseDTO.hpp"
#include "provisioning/ControllerConfigsResponseDTO.hpp"
#include "provisioning/SetConfigsControllerResult.hpp"

namespace orv::controllers {
class ControllerBroadcastHelper;
}
namespace orv::platform {
class Router;
}

namespace orv::provisioning {

// "/api/v2/setup/getconfigs" (roles "setup" or "ledcontrol") and "/api/v2/setup/setconfigs"
// ("setup"): read and push controller configurations. getconfigs runs on the event loop and
// never waits on a thread; setconfigs runs on the worker pool and blocks it until every
// controller has answered. No state between requests.
class ControllerConfigResource {
public:
    static constexpr const char* kModernFirmware = "2.0.0";

    // `blocking` runs the saves of detected versions and the setconfigs exchanges' completions
    // (never the event loop).
    ControllerConfigResource(controllers::ApiV2Service& apiv2service,
                             inventory::FirmwareDetectionService& firmwareDetectionService,
                             controllers::ControllerBroadcastHelper& broadcastHelper, boost::asio::any_io_executor blocking);

    void registerRoutes(platform::Router& router);

    // Decoding as the LED endpoints do: 415 for a body that is not JSON by its media type, 400
    // for a missing, empty or null body, a body of the wrong shape, a broken constraint or a
    // null item.
    static ApiV2ControllersSetupRequest decodeSetupRequest(const platform::HttpRequest& request);
    static ApiV2SetConfigsRequest decodeSetConfigsRequest(const platform::HttpRequest& request);

    // Every operation resolves in the snapshot the request carries.
    using Snapshot = std::shared_ptr<const core::ConfigSnapshot>;
    boost::asio::awaitable<platform::HttpResponse> getConfigs(Snapshot snapshot, ApiV2ControllersSetupRequest request);
    // Blocks the calling (worker) thread until every controller has finished.
    platform::HttpResponse setConfigs(const Snapshot& snapshot, const ApiV2SetConfigsRequest& request);

    // One non-empty answer body -> its configuration; nothing for the JSON literal null.
    // Throws for a body that is not JSON, does not fit the type, or whose layout overflows.
    static std::optional<ControllerConfigResponseDTO> mapControllerConfigResponse(std::string_view body, bool legacy);

    // `secret`: the Wi-Fi password sent to this controller, kept out of the log lines.
    static SetConfigsControllerResult evaluateSetConfigsResponse(
        const std::string& ip, const std::optional<controllers::ApiV2Service::Responses>& responses,
        const std::optional<std::string>& secret = std::nullopt);
    static void logSetConfigsControllerError(const std::string& ip, const controllers::ControllerResponse& response,
                                             const std::optional<std::string>& secret = std::nullopt);

private:
    boost::asio::awaitable<void> recordVersions(std::map<std::string, std::string> versions);
    // The steps of getconfigs after the resolution.
    boost::asio::awaitable<inventory::FirmwareDetectionService::Versions> detectUnknown(
        const controllers::ApiV2Service::Targets& targets);
    using Bodies = std::map<std::string, std::optional<std::string>>;
    // Each target asked by the command set of its known version, both sets at once; the
    // addresses asked with the legacy one.
    boost::asio::awaitable<std::set<std::string>> askByVersion(const controllers::ApiV2Service::Targets& targets,
                                                               const inventory::FirmwareDetectionService::Versions& detected,
                                                               Bodies& bodies);
    boost::asio::awaitable<void> retryOnWifi(const controllers::ApiV2Service::Targets& targets, Bodies& bodies);
    static ControllerConfigsResponseDTO assemble(const controllers::ApiV2Service::Targets& targets, Bodies& bodies,
                                                 const std::set<std::string>& legacyIps);

    controllers::ApiV2Service& apiv2service;
    inventory::FirmwareDetectionService& firmwareDetectionService;
    controllers::ControllerBroadcastHelper& broadcastHelper;
    boost::asio::any_io_executor blocking_;
};

}  // namespace orv::provisioning
