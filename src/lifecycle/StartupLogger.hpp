#pragma once
#include <filesystem>
#include <string>
#include <string_view>

namespace orv::lifecycle {

class BridgeLaunchInfoService;

// Announces at start-up which version runs, where the web client is and how the process was
// launched, then applies the configured log levels straight from the raw configuration file.
class StartupLogger {
public:
    static constexpr std::string_view kDefaultPort = "8734";
    static constexpr std::string_view kRootPath = "/Orventis-Bridge/";
    static constexpr std::string_view kBannerResource = "orv_bridge_banner.txt";

    StartupLogger(std::string appVersion, std::string port, std::string rootPath, BridgeLaunchInfoService& launchInfoService,
                  std::filesystem::path configPath);

    // Start hook, on the main thread before the other start hooks of the bridge.
    void onStart();

    // The port setting as configured: "ORVBRIDGEPORT" when set, else "8734".
    static std::string portFromEnvironment();
    // Writes the title banner to stdout, the first time only.
    static void printBanner();

private:
    void applyEarlyLogLevel();

    std::string appVersion_;
    std::string port_;
    std::string rootPath_;
    BridgeLaunchInfoService& launchInfoService_;
    std::filesystem::path configPath_;
};

}  // namespace orv::lifecycle
