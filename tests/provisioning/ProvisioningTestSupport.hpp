/*
 * Starts an HTTP server that carries the controller configuration and Wi-Fi routes, so tests can
 * post to them as a client would. Both resources share one command path, and firmware detection,
 * built on the health service, feeds the configuration resource.
 */
#pragma once
// The setup endpoints wired as the application wires them, on a server of their own, with a
// fleet of fake controllers on 127.0.110.x - 127.0.119.x.
#include <boost/json.hpp>

#include "inventory/ControllerHealthService.hpp"
#include "inventory/FirmwareDetectionService.hpp"
#include "provisioning/ControllerConfigResource.hpp"
#include "provisioning/WifiResource.hpp"
#include "support/ControllerFixtures.hpp"
#include "support/LoopbackAddresses.hpp"
#include "support/SetupFixtures.hpp"

namespace orv::provisioning_test {

using namespace orv::test;
using tools::FakeController;
using namespace std::chrono_literals;
namespace json = boost::json;
using provisioning::ControllerConfigResource;
using provisioning::SetConfigsControllerResult;
using provisioning::WifiResource;
using provisioning::WifiScanExecutorService;

struct SetupServer : ApiServer {
    explicit SetupServer(core::AppConfig& config, WifiResource::Options options = {})
        : config(config),
          path(config),
          health(path.provider),
          detection(health, path.provider, config),
          configs(path.service, detection, path.helper, path.executors.blocking().get_executor()),
          wifi(path.service, path.helper, options) {
        open(path.executors, [this](platform::HttpServer& s) {
            configs.registerRoutes(s.router());
            wifi.registerRoutes(s.router());
        });
    }
    // The server belongs to the base class and would outlast the members below, so it is stopped
    // first; otherwise a handler could still run on a destroyed resource. The scan executor is
    // shut down after the server that feeds it.
    ~SetupServer() {
        server->stop();
        wifi.shutdownWifiScanExecutor();
    }

    // Members are built in this order, and each initializer uses ones above it, so reordering them
    // would hand out unbuilt objects.
    core::AppConfig& config;
    CommandPath path;
    inventory::ControllerHealthService health;
    inventory::FirmwareDetectionService detection;
    ControllerConfigResource configs;
    WifiResource wifi;
};

}  // namespace orv::provisioning_test
