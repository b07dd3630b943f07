#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/http/HttpServer.hpp"
#include "platform/runtime/Executors.hpp"

namespace orv::core {
class AppConfig;
class BridgeLaunchInfoService;
}  // namespace orv::core

namespace orv::app {

// The composition root: creates every long-lived component once, runs the start hooks in
// order, opens the listener last, and stops everything in the reverse of its dependencies.
class BridgeApplication {
public:
    struct Options {
        platform::HttpServerOptions http;
        std::string portText;  // the port exactly as configured, for the banner
        std::filesystem::path configPath;
        platform::Executors::Sizes sizes;
        // Test-only executables: an extra HTTPS trust anchor and replacement release and
        // controller firmware keys.
        std::string caFile;
        std::optional<std::string> selfUpdatePublicKeyHex;
        std::optional<std::string> controllerFirmwarePublicKeyHex;
    };
    // Reads ORVBRIDGEPORT and the configuration path setting.
    static Options optionsFromEnvironment();

    explicit BridgeApplication(Options options);
    ~BridgeApplication();

    void start();
    void stop();

    std::uint16_t port() const;
    core::AppConfig& appConfig();
    platform::HttpServer& server();
    platform::Executors& executors();

    // main(): banner, logging, start, wait for the exit request, stop; returns the exit code.
    // `adjust` may change the options read from the environment (test-only executables).
    static int runMain(int argc, char** argv, const std::function<void(Options&)>& adjust = {});

    struct Components;

private:
    // The constructor's sections, in the order it runs them; each creates its components and
    // registers their routes and jobs.
    void createPlatform();
    void createAccessControl();
    void createCommandPath();
    void createInventory();
    void createFirmware();
    void createProvisioning();
    void createBridgeSettings();
    void createDiagnostics();

    Options options_;
    std::unique_ptr<Components> c_;
    bool started_ = false;
    bool stopped_ = false;
};

}  // namespace orv::app
