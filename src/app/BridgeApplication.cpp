#include "app/BridgeApplication.hpp"

#include <cstdlib>

#include "AppVersion.hpp"
#include "core/AppConfig.hpp"
#include "core/BridgeLaunchInfoService.hpp"
#include "core/ConstraintViolationExceptionMapper.hpp"
#include "core/RootPathRedirectRoute.hpp"
#include "core/StartupLogger.hpp"
#include "core/WindowsConsoleShutdownHandler.hpp"
#include "platform/EmbeddedResources.hpp"
#include "platform/ExitRequest.hpp"
#include "platform/LogManager.hpp"
#include "platform/Logger.hpp"
#include "platform/Scheduler.hpp"
#include "platform/StaticFiles.hpp"

namespace orv::app {

using platform::Logger;

struct BridgeApplication::Components {
    std::unique_ptr<platform::Executors> executors;
    std::unique_ptr<platform::Scheduler> scheduler;
    std::unique_ptr<platform::HttpServer> server;
    std::unique_ptr<core::AppConfig> appConfig;
    std::unique_ptr<core::BridgeLaunchInfoService> launchInfo;
    std::unique_ptr<core::StartupLogger> startupLogger;
    std::unique_ptr<core::WindowsConsoleShutdownHandler> consoleHandler;
};

BridgeApplication::Options BridgeApplication::optionsFromEnvironment() {
    Options o;
    o.portText = core::StartupLogger::portFromEnvironment();
    const char* raw = std::getenv("ORVBRIDGEPORT");
    if (raw && *raw) {
        char* end = nullptr;
        long p = std::strtol(raw, &end, 10);
        if (end && *end == '\0' && p >= 0 && p <= 65535) o.http.port = static_cast<std::uint16_t>(p);
        else throw std::invalid_argument("ORVBRIDGEPORT is not a port number: " + std::string(raw));
    }
    o.configPath = core::AppConfig::resolveConfigPath();
    return o;
}

BridgeApplication::BridgeApplication(Options options) : options_(std::move(options)), c_(std::make_unique<Components>()) {
    // Platform first: threads, scheduler, router with the root redirect ahead of every route.
    c_->executors = std::make_unique<platform::Executors>(options_.sizes);
    c_->scheduler = std::make_unique<platform::Scheduler>(c_->executors->workers());
    c_->server = std::make_unique<platform::HttpServer>(*c_->executors, options_.http);
    core::RootPathRedirectRoute(options_.http.rootPath).registerRedirect(*c_->server);
    core::ConstraintViolationExceptionMapper::install(*c_->server);
    c_->server->setStaticFiles(platform::StaticFiles::fromEmbedded("web/"));

    c_->appConfig = std::make_unique<core::AppConfig>(options_.configPath);
}

BridgeApplication::~BridgeApplication() { stop(); }

void BridgeApplication::start() {
    if (started_) return;
    started_ = true;
    // Start hooks, in order; the listener opens only after all of them have returned.
    c_->scheduler->start();
    c_->launchInfo = std::make_unique<core::BridgeLaunchInfoService>();
    c_->startupLogger = std::make_unique<core::StartupLogger>(
        kAppVersion, options_.portText, options_.http.rootPath, *c_->launchInfo, options_.configPath);
    c_->startupLogger->onStart();
    c_->consoleHandler = std::make_unique<core::WindowsConsoleShutdownHandler>();
    c_->consoleHandler->onStart();
    c_->appConfig->start();
    c_->server->start();
}

void BridgeApplication::stop() {
    if (!started_ || stopped_) return;
    stopped_ = true;
    static const Logger& log = Logger::get("orv.app.BridgeApplication");
    log.info("Stopping the bridge");
    c_->server->stop();
    c_->appConfig->stop();
    c_->scheduler->stop();
    c_->executors->stop();
    log.info("Bridge stopped");
}

std::uint16_t BridgeApplication::port() const { return c_->server->port(); }
core::AppConfig& BridgeApplication::appConfig() { return *c_->appConfig; }
platform::HttpServer& BridgeApplication::server() { return *c_->server; }
platform::Executors& BridgeApplication::executors() { return *c_->executors; }

int BridgeApplication::runMain(int, char**) {
    core::StartupLogger::printBanner();
    platform::LogManager::init();
    platform::ExitRequest::installSignalHandlers();
    static const Logger& log = Logger::get("orv.app.BridgeApplication");
    int code = 0;
    try {
        BridgeApplication app(optionsFromEnvironment());
        app.start();
        code = platform::ExitRequest::waitForRequest();
        app.stop();
    } catch (const std::exception& e) {
        log.errorEx(e, "Start-up failed: {}", e.what());
        code = 1;
    }
    platform::LogManager::shutdown();
    return code;
}

}  // namespace orv::app
