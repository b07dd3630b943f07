/*
 * Builds the bridge from its parts, opens its listener and takes everything down again. The
 * constructor creates the parts in order of dependency, each holding references to earlier ones,
 * and registers their routes; nothing listens yet. start() adds the parts that need the launch
 * information, loads what depends on the configuration and opens the port near its end. stop()
 * closes the listener first and the thread pools last, and the destructor calls it too. runMain
 * puts the environment, the early port check, the log and the wait for an exit request around
 * this.
 */
#include "app/BridgeApplication.hpp"

#include <cstdlib>
#include <mutex>
#include <optional>

#include "AppVersion.hpp"
#include "controllers/client/CommandExchange.hpp"
#include "controllers/client/ControllerResolver.hpp"
#include "controllers/client/HttpClientProvider.hpp"
#include "controllers/fanout/ApiV2Service.hpp"
#include "controllers/fanout/ControllerBroadcastHelper.hpp"
#include "controllers/fanout/LedControlResource.hpp"
#include "controllers/relay/ApiV1Resource.hpp"
#include "controllers/relay/ApiV1Service.hpp"
#include "controllers/relay/V1AuthFilter.hpp"
#include "core/AppConfig.hpp"
#include "core/ConfigExceptionMapper.hpp"
#include "diagnostics/BridgeSettingsResource.hpp"
#include "diagnostics/DebugResource.hpp"
#include "diagnostics/DebugScheduler.hpp"
#include "firmware/FirmwareBundleExceptionMapper.hpp"
#include "firmware/FirmwareBundleService.hpp"
#include "firmware/FirmwareManagementResource.hpp"
#include "firmware/OtaUpdateResource.hpp"
#include "firmware/OtaUpload.hpp"
#include "inventory/ControllerHealthService.hpp"
#include "inventory/FirmwareDetectionService.hpp"
#include "inventory/HealthResource.hpp"
#include "inventory/MdnsDiscoveryService.hpp"
#include "inventory/MdnsResource.hpp"
#include "lifecycle/BridgeBuildInfoService.hpp"
#include "lifecycle/BridgeLaunchInfoService.hpp"
#include "lifecycle/StartupLogger.hpp"
#include "lifecycle/WindowsConsoleShutdownHandler.hpp"
#include "platform/http/ConstraintViolationExceptionMapper.hpp"
#include "platform/http/RootPathRedirectRoute.hpp"
#include "platform/http/StaticFiles.hpp"
#include "platform/log/JournalStream.hpp"
#include "platform/log/LogManager.hpp"
#include "platform/log/Logger.hpp"
#include "platform/net/WebClientProvider.hpp"
#include "platform/runtime/EmbeddedResources.hpp"
#include "platform/runtime/ExitRequest.hpp"
#include "platform/runtime/Scheduler.hpp"
#include "provisioning/ControllerConfigResource.hpp"
#include "provisioning/WifiResource.hpp"
#include "security/AuthResource.hpp"
#include "security/AuthService.hpp"
#include "security/AuthenticationProvider.hpp"
#include "security/BearerTokenAuthMechanism.hpp"
#include "security/ConfigWriter.hpp"
#include "security/LoginRateLimitService.hpp"
#include "security/UserManagementResource.hpp"
#include "selfupdate/SelfUpdateResource.hpp"
#include "selfupdate/SelfUpdateService.hpp"

namespace orv::app {

using platform::Logger;

// Owns every part. Members are destroyed in reverse order of declaration, so a part must be
// declared after those it keeps references to. The server is an exception in one respect: it
// outlives the resources whose handlers it holds, so it must have stopped serving before this
// object goes.
struct BridgeApplication::Components {
    std::unique_ptr<platform::Executors> executors;
    std::unique_ptr<platform::Scheduler> scheduler;
    std::unique_ptr<platform::HttpServer> server;
    std::unique_ptr<core::AppConfig> appConfig;
    // This and the next two stay null until start(). Code that can run earlier has to test for
    // that, as the launch mode callback in createInventory does.
    std::unique_ptr<lifecycle::BridgeLaunchInfoService> launchInfo;
    std::unique_ptr<lifecycle::StartupLogger> startupLogger;
    std::unique_ptr<lifecycle::WindowsConsoleShutdownHandler> consoleHandler;

    // Controller command path.
    std::unique_ptr<controllers::HttpClientProvider> httpClients;
    // Separate from the controllers' client above: this one is given the CA file and serves the
    // firmware bundles and the self-update.
    std::unique_ptr<platform::WebClientProvider> webClients;
    std::unique_ptr<controllers::ControllerResolver> resolver;
    std::unique_ptr<controllers::CommandExchange> commands;
    std::unique_ptr<controllers::ApiV2Service> apiV2;
    std::unique_ptr<controllers::ControllerBroadcastHelper> broadcast;
    std::unique_ptr<controllers::LedControlResource> ledControl;
    std::unique_ptr<controllers::ApiV1Service> apiV1;
    std::unique_ptr<controllers::ApiV1Resource> apiV1Resource;

    // Controller inventory: registry, discovery and adoption, health and firmware detection.
    std::unique_ptr<inventory::ControllerHealthService> healthService;
    std::unique_ptr<inventory::FirmwareDetectionService> firmwareDetection;
    std::unique_ptr<inventory::MdnsDiscoveryService> mdnsDiscovery;  // outlives the resource's discovery thread
    std::unique_ptr<inventory::MdnsResource> mdnsResource;
    std::unique_ptr<inventory::HealthResource> healthResource;

    // Access control.
    std::unique_ptr<security::AuthenticationProvider> authProvider;
    std::unique_ptr<security::AuthService> authService;
    std::unique_ptr<security::LoginRateLimitService> loginLimiter;
    std::unique_ptr<security::AuthResource> authResource;
    std::unique_ptr<security::UserManagementResource> userResource;

    // Bridge self-update.
    std::unique_ptr<lifecycle::BridgeBuildInfoService> buildInfo;
    // Also created in start(), because it needs the launch information. stop() tests it for null,
    // since a start can fail before reaching it.
    std::unique_ptr<selfupdate::SelfUpdateService> selfUpdate;
    std::unique_ptr<selfupdate::SelfUpdateResource> selfUpdateResource;

    // Controller firmware: bundles, their endpoints and the upload.
    std::unique_ptr<firmware::FirmwareBundleService> firmwareBundles;
    std::unique_ptr<firmware::FirmwareManagementResource> firmwareManagement;
    std::unique_ptr<firmware::OtaUpload> otaUpload;
    std::unique_ptr<firmware::OtaUpdateResource> otaUpdate;

    // Controller provisioning: the setup endpoints.
    std::unique_ptr<provisioning::ControllerConfigResource> configResource;
    std::unique_ptr<provisioning::WifiResource> wifiResource;

    // Bridge settings and diagnostics.
    std::unique_ptr<diagnostics::BridgeSettingsResource> settingsResource;

    // Runtime monitors, created at their first use (a scheduled run or a debug request).
    std::once_flag debugSchedulerCreated;
    // Null until the getter made in createDiagnostics is first called. Reach it through that
    // getter, which pairs it with the flag above.
    std::unique_ptr<diagnostics::DebugScheduler> debugScheduler;
    std::unique_ptr<diagnostics::DebugResource> debugResource;
};

// Reads the port and the configuration path. The port's text is kept beside the number because the
// start-up log is given the text. An unset or empty variable leaves the default port; a bad one
// throws, which runMain turns into a logged start-up failure.
BridgeApplication::Options BridgeApplication::optionsFromEnvironment() {
    Options o;
    o.portText = lifecycle::StartupLogger::portFromEnvironment();
    const char* raw = std::getenv("ORVBRIDGEPORT");
    if (raw && *raw) {
        char* end = nullptr;
        long p = std::strtol(raw, &end, 10);
        // The whole text has to be a number: "8080" passes, while "8080x" stops at the x and
        // "70000" is above 65535, so both throw. A number too large for long comes back as its
        // largest value and fails the same range check.
        if (end && *end == '\0' && p >= 0 && p <= 65535) o.http.port = static_cast<std::uint16_t>(p);
        else throw std::invalid_argument("ORVBRIDGEPORT is not a port number: " + std::string(raw));
    }
    o.configPath = core::AppConfig::resolveConfigPath();
    return o;
}

// The order of the steps is the order of dependency: the inventory and firmware steps use the HTTP
// clients of the command path, provisioning uses the firmware detection of the inventory, and
// settings and diagnostics use the login limiter and the authentication service. If a step throws,
// the destructor does not run; c_ frees what exists so far, and nothing has been started that
// stop() would have to end.
BridgeApplication::BridgeApplication(Options options) : options_(std::move(options)), c_(std::make_unique<Components>()) {
    createPlatform();
    c_->appConfig = std::make_unique<core::AppConfig>(options_.configPath);
    createAccessControl();
    createCommandPath();
    createInventory();
    createFirmware();
    createProvisioning();
    createBridgeSettings();
    createDiagnostics();
}

void BridgeApplication::createPlatform() {
    // Platform first: threads, scheduler, router with the root redirect ahead of every route.
    c_->executors = std::make_unique<platform::Executors>(options_.sizes);
    // Scheduled jobs run on the worker pool, so the pool has to exist before the scheduler and
    // outlast it.
    c_->scheduler = std::make_unique<platform::Scheduler>(c_->executors->workers());
    c_->server = std::make_unique<platform::HttpServer>(*c_->executors, options_.http);
    platform::RootPathRedirectRoute(options_.http.rootPath).registerRedirect(*c_->server);
    platform::ConstraintViolationExceptionMapper::install(*c_->server);
    core::ConfigExceptionMapper::install(*c_->server);
    firmware::FirmwareBundleExceptionMapper::install(*c_->server);
    // The web files are compiled into the executable, so none need to be installed beside it.
    c_->server->setStaticFiles(platform::StaticFiles::fromEmbedded("web/"));
}

void BridgeApplication::createAccessControl() {
    // Access control: the one authentication mechanism, login and user endpoints, purge jobs.
    auto& config = *c_->appConfig;
    auto& server = *c_->server;
    c_->authProvider = std::make_unique<security::AuthenticationProvider>(config);
    c_->authService = std::make_unique<security::AuthService>(*c_->authProvider);
    c_->loginLimiter = std::make_unique<security::LoginRateLimitService>(config);
    // The server shares ownership of the mechanism, but the mechanism only refers to the
    // authentication service. No request may therefore be handled once that service is gone.
    server.setAuthenticationMechanism(std::make_shared<security::BearerTokenAuthMechanism>(*c_->authService));
    c_->authResource = std::make_unique<security::AuthResource>(security::ConfigWriter(config), *c_->authService,
                                                                *c_->authProvider, *c_->loginLimiter);
    c_->authResource->registerRoutes(server.router());
    c_->authResource->installSetupGate(server);
    c_->userResource = std::make_unique<security::UserManagementResource>(security::ConfigWriter(config), *c_->authService);
    c_->userResource->registerRoutes(server.router());
    // The purge jobs are only handed over here; the scheduler itself is started in start().
    c_->authService->schedulePurge(*c_->scheduler);
    c_->loginLimiter->schedulePurge(*c_->scheduler);
}

void BridgeApplication::createCommandPath() {
    // Controller command path: pooled client, fan-out, LED endpoints, API v1 relay and its gate.
    auto& config = *c_->appConfig;
    auto& server = *c_->server;
    c_->httpClients = std::make_unique<controllers::HttpClientProvider>(config, *c_->executors);
    c_->webClients = std::make_unique<platform::WebClientProvider>(*c_->executors, options_.caFile);
    c_->resolver = std::make_unique<controllers::ControllerResolver>(config);
    c_->commands = std::make_unique<controllers::CommandExchange>(*c_->httpClients, *c_->executors);
    // From here each layer wraps the one before: the exchange uses the pooled clients,
    // ApiV2Service the exchange, the broadcast helper the service together with the resolver, and
    // the LED endpoints only the helper. Later steps share the same helper and service.
    c_->apiV2 = std::make_unique<controllers::ApiV2Service>(*c_->commands);
    c_->broadcast = std::make_unique<controllers::ControllerBroadcastHelper>(config, *c_->resolver, *c_->apiV2);
    c_->ledControl = std::make_unique<controllers::LedControlResource>(*c_->broadcast);
    c_->ledControl->registerRoutes(server.router());
    controllers::V1AuthFilter::install(server, config);
    c_->apiV1 = std::make_unique<controllers::ApiV1Service>(*c_->httpClients);
    c_->apiV1Resource = std::make_unique<controllers::ApiV1Resource>(*c_->apiV1, config);
    c_->apiV1Resource->registerRoutes(server.router());
}

void BridgeApplication::createInventory() {
    // Controller inventory.
    auto& config = *c_->appConfig;
    auto& server = *c_->server;
    c_->healthService = std::make_unique<inventory::ControllerHealthService>(*c_->httpClients);
    c_->firmwareDetection =
        std::make_unique<inventory::FirmwareDetectionService>(*c_->healthService, *c_->httpClients, config);
    c_->mdnsDiscovery =
        std::make_unique<inventory::MdnsDiscoveryService>(config, inventory::discoveryProbeOf(*c_->healthService));
    // The callback holds a plain pointer to the discovery service. It stays valid because
    // mdnsDiscovery is declared before mdnsResource and so is destroyed after it. When nothing is
    // found the result is an empty array.
    c_->mdnsResource = std::make_unique<inventory::MdnsResource>(
        config, *c_->httpClients, [discovery = c_->mdnsDiscovery.get()](std::int64_t timeoutMs) {
            boost::json::array found;
            for (const auto& controller : discovery->discoverControllers(timeoutMs)) found.push_back(controller.toJson());
            return found;
        });
    c_->mdnsResource->registerRoutes(server.router());
    // The pointer is to the heap object and not to a single member, because launchInfo does not
    // exist yet. The callback looks it up at each call.
    auto* components = c_.get();
    c_->healthResource = std::make_unique<inventory::HealthResource>(
        config, *c_->apiV2, *c_->firmwareDetection, *c_->broadcast,
        [components] {
            // Before start() has created the launch information this gives an empty string.
            return components->launchInfo ? components->launchInfo->getRuntimeInfo()->launchMode : std::string();
        },
        kAppVersion, c_->executors->workers().get_executor());
    c_->healthResource->registerRoutes(server.router());
}

void BridgeApplication::createFirmware() {
    // Controller firmware. The firmware service does its first work (removing interrupted
    // downloads) at its first use.
    auto& config = *c_->appConfig;
    auto& server = *c_->server;
    firmware::FirmwareBundleService::Options firmwareOptions;
    // The key source is replaced only when the options carry a key; otherwise the service keeps
    // its default. The lambda owns a copy, so it does not depend on options_ when it is called
    // later.
    if (auto key = options_.controllerFirmwarePublicKeyHex)
        firmwareOptions.publicKeySource = [key] { return std::optional<std::string>(*key); };
    c_->firmwareBundles =
        std::make_unique<firmware::FirmwareBundleService>(config, *c_->webClients, std::move(firmwareOptions));
    c_->firmwareManagement = std::make_unique<firmware::FirmwareManagementResource>(*c_->firmwareBundles);
    c_->firmwareManagement->registerRoutes(server.router());
    c_->otaUpload = std::make_unique<firmware::OtaUpload>(*c_->httpClients, *c_->executors);
    // Gets the executor of the blocking pool, as the controller configuration endpoints do, while
    // the health endpoints are given the workers' one.
    c_->otaUpdate = std::make_unique<firmware::OtaUpdateResource>(*c_->firmwareBundles, *c_->otaUpload, *c_->broadcast,
                                                                  c_->executors->blocking().get_executor());
    c_->otaUpdate->registerRoutes(server.router());
}

void BridgeApplication::createProvisioning() {
    // Controller provisioning.
    auto& server = *c_->server;
    c_->configResource = std::make_unique<provisioning::ControllerConfigResource>(
        *c_->apiV2, *c_->firmwareDetection, *c_->broadcast, c_->executors->blocking().get_executor());
    c_->configResource->registerRoutes(server.router());
    c_->wifiResource = std::make_unique<provisioning::WifiResource>(*c_->apiV2, *c_->broadcast);
    c_->wifiResource->registerRoutes(server.router());
}

void BridgeApplication::createBridgeSettings() {
    // Bridge settings and diagnostics.
    auto& config = *c_->appConfig;
    auto& server = *c_->server;
    // The same limiter that the login endpoint uses, so both work on one state.
    c_->settingsResource =
        std::make_unique<diagnostics::BridgeSettingsResource>(security::ConfigWriter(config), *c_->loginLimiter);
    c_->settingsResource->registerRoutes(server.router());
}

void BridgeApplication::createDiagnostics() {
    // Diagnostics: the monitors' jobs and the debug endpoints share one lazily made instance.
    auto& server = *c_->server;
    auto* components = c_.get();
    // Both users below get a copy of this getter, and all copies go through the one flag in
    // Components, so calls from several threads still create a single instance. If the
    // construction throws, call_once leaves the flag unset and the next call tries again. The
    // return type is written out because the lambda would otherwise try to return a copy.
    auto debugScheduler = [components]() -> diagnostics::DebugScheduler& {
        std::call_once(components->debugSchedulerCreated, [components] {
            components->debugScheduler =
                std::make_unique<diagnostics::DebugScheduler>(*components->httpClients, *components->executors);
        });
        return *components->debugScheduler;
    };
    diagnostics::DebugScheduler::schedule(*c_->scheduler, debugScheduler);
    c_->debugResource = std::make_unique<diagnostics::DebugResource>(debugScheduler, *c_->authService);
    c_->debugResource->registerRoutes(server.router());
}

// stop() returns at once if the application never started or has already stopped, so an explicit
// stop before this does no harm.
BridgeApplication::~BridgeApplication() { stop(); }

void BridgeApplication::start() {
    if (started_) return;
    // Set before the work begins, so that stop() also cleans up after a start that threw halfway.
    // It is never cleared: an application cannot be started a second time, not even after a stop.
    started_ = true;
    // Start hooks, in order; the listener opens only after all of them have returned.
    c_->scheduler->start();
    lifecycle::BridgeLaunchInfoService::Options launchOptions;
    launchOptions.writeAtCreation = false;  // written once the listener is open, below
    c_->launchInfo = std::make_unique<lifecycle::BridgeLaunchInfoService>(std::move(launchOptions));
    c_->startupLogger = std::make_unique<lifecycle::StartupLogger>(kAppVersion, options_.portText, options_.http.rootPath,
                                                                   *c_->launchInfo, options_.configPath);
    c_->startupLogger->onStart();
    // Self-update: created before the listener opens; its creation clears "updates/bridge".
    c_->buildInfo = std::make_unique<lifecycle::BridgeBuildInfoService>();
    selfupdate::SelfUpdateService::Options selfUpdateOptions;
    selfUpdateOptions.publicKeyHex = options_.selfUpdatePublicKeyHex;
    c_->selfUpdate = std::make_unique<selfupdate::SelfUpdateService>(*c_->appConfig, *c_->buildInfo, *c_->launchInfo,
                                                                     *c_->webClients, std::move(selfUpdateOptions));
    c_->selfUpdateResource = std::make_unique<selfupdate::SelfUpdateResource>(*c_->selfUpdate);
    // The one set of routes added after construction, because the service behind it needs the
    // launch information. It still has to come before the listener opens.
    c_->selfUpdateResource->registerRoutes(c_->server->router());
    c_->consoleHandler = std::make_unique<lifecycle::WindowsConsoleShutdownHandler>();
    c_->consoleHandler->onStart();
    // Has to come before the configuration is read below to size the password check pool.
    c_->appConfig->start();
    // As many password checks run at once as the limiter lets through; set at start.
    if (auto loaded = c_->appConfig->getConfig())
        c_->executors->resizePasswordChecks(
            security::LoginRateLimitService::Settings::from(*loaded).maxConcurrentPasswordChecks);
    c_->server->start();
    // Reached only if the listener opened. A start that fails on the port throws before this and
    // leaves the stored launch information as it was.
    c_->launchInfo->persistLatest();
}

void BridgeApplication::stop() {
    if (!started_ || stopped_) return;
    // Set first, so a second call, such as the destructor's after an explicit stop, does nothing.
    stopped_ = true;
    static const Logger& log = Logger::get("orv.app.BridgeApplication");
    log.info("Stopping the bridge");
    // A stop during an apply's pause hands nothing over.
    if (c_->selfUpdate) c_->selfUpdate->interruptApply();
    // The listener goes first, so no new request reaches the parts that are stopped below.
    c_->server->stop();
    c_->appConfig->stop();
    c_->wifiResource->shutdownWifiScanExecutor();
    c_->httpClients->cleanup();
    c_->webClients->cleanup();
    c_->mdnsResource->shutdownExecutor();
    c_->mdnsDiscovery->stop();
    // The scheduler stops before the pools, since its jobs run on the workers.
    c_->scheduler->stop();
    // Last of all, because the steps above may still need the threads to finish their work.
    c_->executors->stop();
    log.info("Bridge stopped");
}

std::uint16_t BridgeApplication::port() const { return c_->server->port(); }
// The three references point into Components and are valid only as long as this object lives.
core::AppConfig& BridgeApplication::appConfig() { return *c_->appConfig; }
platform::HttpServer& BridgeApplication::server() { return *c_->server; }
platform::Executors& BridgeApplication::executors() { return *c_->executors; }

// The command line is ignored; settings come from the environment, and adjust lets another
// executable change them before anything is built. The result is 1 for a failed start and
// otherwise the code that came with the exit request.
int BridgeApplication::runMain(int, char**, const std::function<void(Options&)>& adjust) {
    std::optional<Options> options;
    std::string optionsFailure;
    try {
        options = optionsFromEnvironment();
        if (adjust) adjust(*options);
    } catch (const std::exception& e) {
        // The log does not exist yet, so the reason is kept as text. Without options the port
        // check is skipped, and the text is thrown again below, where it can be logged like any
        // other start-up failure.
        optionsFailure = e.what();
    }
    // A port in use is told first and alone: nothing of the bridge that holds it is touched.
    if (options) {
        if (auto failure = platform::HttpServer::listenFailure(options->http)) {
            platform::JournalStream::printError(*failure);  // before the banner and the log exist
            return 1;
        }
    }
    lifecycle::StartupLogger::printBanner();
    platform::LogManager::init();
    // Installed before the application is built, so a signal during start-up already meets the
    // bridge's handlers and not the system's default action.
    platform::ExitRequest::installSignalHandlers();
    platform::HttpServer::raiseDescriptorLimit();
    static const Logger& log = Logger::get("orv.app.BridgeApplication");
    int code = 0;
    // Held in an optional so that its destruction can be placed exactly: after the handlers below
    // have logged a failure and before the log is closed.
    std::optional<BridgeApplication> app;
    try {
        if (!options) throw std::invalid_argument(optionsFailure);
        app.emplace(std::move(*options));
        app->start();
        // Blocks this thread for the whole life of the bridge; the requests are served by the
        // pools.
        code = platform::ExitRequest::waitForRequest();
    } catch (const platform::ListenError& e) {
        log.error("Start-up failed: {}", e.what());  // the cause first, then the stop's lines
        code = 1;
    } catch (const std::exception& e) {
        // Also catches the options failure thrown above. The handler for ListenError has to stay
        // ahead of this one, or this more general one would take its exceptions.
        log.errorEx(e, "Start-up failed: {}", e.what());
        code = 1;
    }
    // Runs the destructor and with it stop(), also after a start that failed halfway. It has to
    // come before the log is shut down, because stop() writes to it. If construction failed, the
    // optional is empty and this does nothing.
    app.reset();
    platform::LogManager::shutdown();
    return code;
}

}  // namespace orv::app
