/*
 * Reports the start of the bridge by two routes: version, local URL and launch mode go through the
 * logger, while the banner goes straight to stdout. onStart takes the information the launch
 * service already holds; only a reference to that service is kept, so it must outlive this object.
 * The port and banner helpers are static and use none of the object's state.
 */
#include "lifecycle/StartupLogger.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "lifecycle/BridgeLaunchInfoService.hpp"
#include "platform/log/LogManager.hpp"
#include "platform/log/Logger.hpp"
#include "platform/runtime/EmbeddedResources.hpp"

namespace orv::lifecycle {

namespace {

const orv::platform::Logger& log() {
    static const auto& l = orv::platform::Logger::get("orv.core.StartupLogger");
    return l;
}

// Written as given: the texts hold outside values that must not pass through a formatter.
void infoVerbatim(std::string_view text) {
    if (log().isEnabled(orv::platform::severity::kInfo)) log().write(orv::platform::severity::kInfo, text);
}

constexpr std::string_view kRule = "==========================================";

}  // namespace

StartupLogger::StartupLogger(std::string appVersion, std::string port, std::string rootPath,
                             BridgeLaunchInfoService& launchInfoService, std::filesystem::path configPath)
    : appVersion_(std::move(appVersion)),
      port_(std::move(port)),
      rootPath_(std::move(rootPath)),
      launchInfoService_(launchInfoService),
      configPath_(std::move(configPath)) {}

void StartupLogger::onStart() {
    // No separator is inserted, so the root path must bring its own leading slash, as
    // "/Orventis-Bridge/" does.
    const std::string url = "http://localhost:" + port_ + rootPath_;
    const auto info = launchInfoService_.getRuntimeInfo();
    infoVerbatim(kRule);
    infoVerbatim("Bridge version : " + appVersion_ + " | Local access URL: " + url + " | Launch mode: " + info->launchMode);
    infoVerbatim(kRule);
    // Comes last, so the levels it applies cannot affect the three lines above.
    applyEarlyLogLevel();
}

void StartupLogger::applyEarlyLogLevel() { orv::platform::LogManager::applyEarlyLevels(configPath_); }

std::string StartupLogger::portFromEnvironment() {
    const char* v = std::getenv("ORVBRIDGEPORT");
    // An empty variable counts as unset, as for every other setting taken from the environment.
    if (v == nullptr || *v == '\0') return std::string(kDefaultPort);
    return v;
}

void StartupLogger::printBanner() {
    static std::atomic<bool> printed{false};
    // exchange returns the earlier value, so among concurrent callers a single one sees false and
    // goes on. The flag is set before the lookup: a missing or empty banner is not tried again.
    if (printed.exchange(true)) return;
    auto banner = orv::platform::EmbeddedResources::find(kBannerResource);
    if (!banner || banner->empty()) return;
    std::fwrite(banner->data(), 1, banner->size(), stdout);
    if (banner->back() != '\n') std::fputc('\n', stdout);
    std::fflush(stdout);
}

}  // namespace orv::lifecycle
