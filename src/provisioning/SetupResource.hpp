#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "controllers/client/ControllerResponse.hpp"
#include "controllers/client/ControllerTarget.hpp"
#include "controllers/fanout/ApiV2ControllerListRequest.hpp"
#include "controllers/fanout/ApiV2Service.hpp"
#include "controllers/client/FirmwareBundle.hpp"
#include "core/ConfigDTO.hpp"
#include "core/ConfigSnapshot.hpp"
#include "platform/http/HttpRequest.hpp"
#include "platform/http/HttpResponse.hpp"
#include "inventory/FirmwareDetectionService.hpp"
#include "provisioning/ApiV2ControllersSetupRequest.hpp"
#include "provisioning/ApiV2SetConfigsRequest.hpp"
#include "provisioning/ControllerConfigResponseDTO.hpp"
#include "provisioning/FirmwareBundleService.hpp"
#include "provisioning/SetConfigsControllerResult.hpp"
#include "provisioning/WifiScanExecutorService.hpp"

namespace orv::core {
class AppConfig;
}
namespace orv::controllers {
class ControllerBroadcastHelper;
class ControllerResolver;
class OtaUpload;
}  // namespace orv::controllers
namespace orv::platform {
class Router;
}

namespace orv::provisioning {

// "/api/v2/setup": read and push controller configurations, Wi-Fi scan, list and clear, and
// the over-the-air upload of a staged firmware. getconfigs (roles "setup" or "ledcontrol"), the
// three Wi-Fi operations and updatefw ("setup") run on the event loop and never wait on a
// thread (updatefw loads its bundle on the blocking pool); setconfigs ("setup") runs on the
// worker pool and blocks it until every controller has answered. No state between requests.
class SetupResource {
public:
    static constexpr const char* kModernFirmware = "2.0.0";
    static constexpr const char* kMinimumOtaFirmware = "1.5.0";

    struct Options {
        std::int64_t scanLimitMs = 10000;  // each "wifiscan" exchange
        std::int64_t scanPauseMs = 6900;   // between the scan and the network list
    };

    // `blocking` runs the configuration saves and the loading of staged firmware (never the
    // event loop).
    SetupResource(core::AppConfig& appConfig, controllers::ApiV2Service& apiv2service,
                  controllers::ControllerResolver& controllerResolver,
                  inventory::FirmwareDetectionService& firmwareDetectionService,
                  FirmwareBundleService& firmwareBundleService, controllers::OtaUpload& otaUpload,
                  controllers::ControllerBroadcastHelper& broadcastHelper, boost::asio::any_io_executor blocking,
                  Options options);
    SetupResource(core::AppConfig& appConfig, controllers::ApiV2Service& apiv2service,
                  controllers::ControllerResolver& controllerResolver,
                  inventory::FirmwareDetectionService& firmwareDetectionService,
                  FirmwareBundleService& firmwareBundleService, controllers::OtaUpload& otaUpload,
                  controllers::ControllerBroadcastHelper& broadcastHelper, boost::asio::any_io_executor blocking)
        : SetupResource(appConfig, apiv2service, controllerResolver, firmwareDetectionService, firmwareBundleService,
                        otaUpload, broadcastHelper, std::move(blocking), Options{}) {}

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
    boost::asio::awaitable<platform::HttpResponse> wifiScan(Snapshot snapshot, controllers::ApiV2ControllerListRequest request);
    boost::asio::awaitable<platform::HttpResponse> wifiNetworks(Snapshot snapshot,
                                                                controllers::ApiV2ControllerListRequest request);
    boost::asio::awaitable<platform::HttpResponse> clearWifi(Snapshot snapshot, controllers::ApiV2ControllerListRequest request);
    // Refusals in order: parameters, registry, address, staged bundle, minimum and major version;
    // then the upload and its answer (200 for 2xx, else 500).
    boost::asio::awaitable<platform::HttpResponse> otaUpdate(Snapshot snapshot, std::optional<std::string> hostname,
                                                             std::optional<std::string> firmware);
    static platform::HttpResponse firmwareBundleError(const FirmwareBundleService::FirmwareBundleException& e);

    // The registry hostname of the entry the target was resolved against; nothing (with a
    // WARN) when no entry has its address.
    static std::optional<std::string> getHostnameForResolvedIp(const controllers::ControllerTarget& target);
    // One non-empty answer body -> its configuration; nothing for the JSON literal null.
    // Throws for a body that is not JSON, does not fit the type, or whose layout overflows.
    static std::optional<ControllerConfigResponseDTO> mapControllerConfigResponse(std::string_view body, bool legacy);

    // `secret`: the Wi-Fi password sent to this controller, kept out of the log lines.
    static SetConfigsControllerResult evaluateSetConfigsResponse(
        const std::string& ip, const std::optional<controllers::ApiV2Service::Responses>& responses,
        const std::optional<std::string>& secret = std::nullopt);
    static void logSetConfigsControllerError(const std::string& ip, const controllers::ControllerResponse& response,
                                             const std::optional<std::string>& secret = std::nullopt);

    // hostname -> the parsed network list, or [] when the controller gave none.
    boost::json::object buildWifiResult(const controllers::ApiV2Service::Targets& targets,
                                        const controllers::ApiV2Service::Responses& responses,
                                        const std::string& command) const;

    // Created by the first scan, also when several start at once.
    WifiScanExecutorService& wifiScanExecutorService();
    // At process stop, after the HTTP server: shuts the executor down when it exists; a scan
    // arriving later finds it shut down.
    void shutdownWifiScanExecutor();

private:
    boost::asio::awaitable<platform::HttpResponse> networkList(Snapshot snapshot,
                                                               controllers::ApiV2ControllerListRequest request,
                                                               bool scanFirst);
    boost::asio::awaitable<controllers::ApiV2Service::Responses> send(controllers::ApiV2Service::Targets targets,
                                                                      std::string command, std::int64_t timeoutMs = -1);
    boost::asio::awaitable<void> recordVersions(std::map<std::string, std::string> versions);
    // On the blocking pool: the load may wait for the name's lock and reads the file.
    boost::asio::awaitable<std::shared_ptr<const controllers::FirmwareBundle>> loadStaged(std::string name);
    boost::asio::awaitable<controllers::ControllerResponse> sendOta(controllers::ControllerTarget target,
                                                                    std::shared_ptr<const controllers::FirmwareBundle> bundle);
    // The steps of getconfigs after the resolution.
    boost::asio::awaitable<inventory::FirmwareDetectionService::Versions> detectUnknown(
        const controllers::ApiV2Service::Targets& targets);
    using Bodies = std::map<std::string, std::optional<std::string>>;
    boost::asio::awaitable<void> retryOnWifi(const controllers::ApiV2Service::Targets& targets, Bodies& bodies);

    core::AppConfig& appConfig;
    controllers::ApiV2Service& apiv2service;
    controllers::ControllerResolver& controllerResolver;
    inventory::FirmwareDetectionService& firmwareDetectionService;
    FirmwareBundleService& firmwareBundleService;
    controllers::OtaUpload& otaUpload;
    controllers::ControllerBroadcastHelper& broadcastHelper;
    boost::asio::any_io_executor blocking_;
    Options options_;
    std::mutex wifiMutex_;
    std::unique_ptr<WifiScanExecutorService> wifiScanExecutorService_;
    bool wifiStopped_ = false;
};

}  // namespace orv::provisioning
