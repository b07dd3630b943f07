#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "controllers/fanout/ApiV2ControllerListRequest.hpp"
#include "controllers/fanout/ApiV2Service.hpp"
#include "core/ConfigSnapshot.hpp"
#include "platform/http/HttpResponse.hpp"
#include "provisioning/WifiScanExecutorService.hpp"

namespace orv::controllers {
class ControllerBroadcastHelper;
}
namespace orv::platform {
class Router;
}

namespace orv::provisioning {

// "/api/v2/setup/wifiscan", "wifinetworks" and "clearwifi" (role "setup"): the Wi-Fi networks a
// controller sees, and the removal of its Wi-Fi settings. Run on the event loop and never wait
// on a thread. No state between requests.
class WifiResource {
public:
    struct Options {
        std::int64_t scanLimitMs = 10000;  // each "wifiscan" exchange
        std::int64_t scanPauseMs = 6900;  // between the scan and the network list
    };

    WifiResource(controllers::ApiV2Service& apiv2service, controllers::ControllerBroadcastHelper& broadcastHelper,
                 Options options);
    WifiResource(controllers::ApiV2Service& apiv2service, controllers::ControllerBroadcastHelper& broadcastHelper)
        : WifiResource(apiv2service, broadcastHelper, Options{}) {}

    void registerRoutes(platform::Router& router);

    // Every operation resolves in the snapshot the request carries.
    using Snapshot = std::shared_ptr<const core::ConfigSnapshot>;
    boost::asio::awaitable<platform::HttpResponse> wifiScan(Snapshot snapshot,
                                                            controllers::ApiV2ControllerListRequest request);
    boost::asio::awaitable<platform::HttpResponse> wifiNetworks(Snapshot snapshot,
                                                                controllers::ApiV2ControllerListRequest request);
    boost::asio::awaitable<platform::HttpResponse> clearWifi(Snapshot snapshot,
                                                             controllers::ApiV2ControllerListRequest request);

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

    controllers::ApiV2Service& apiv2service;
    controllers::ControllerBroadcastHelper& broadcastHelper;
    Options options_;
    std::mutex wifiMutex_;
    std::unique_ptr<WifiScanExecutorService> wifiScanExecutorService_;
    bool wifiStopped_ = false;
};

}  // namespace orv::provisioning
