#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "controllers/client/ControllerHttpRequest.hpp"

namespace orv::controllers {

// The controller HTTP protocol in one place: command names, the time limits of each kind of
// exchange, the firmware generations and the two probes.
class ControllerProtocol {
public:
    ControllerProtocol() = delete;

    // Commands (the path after "/", letter case as sent).
    static constexpr std::string_view kLeds = "leds";
    static constexpr std::string_view kLedsOverride = "ledsoverride";
    static constexpr std::string_view kSegments = "segments";
    static constexpr std::string_view kSegmentsOverride = "segmentsoverride";
    static constexpr std::string_view kClear = "clear";
    static constexpr std::string_view kRandomLeds = "randomLeds";
    static constexpr std::string_view kRandomSegments = "randomSegments";
    static constexpr std::string_view kClearWifi = "clearwifi";
    static constexpr std::string_view kHealth = "health";
    static constexpr std::string_view kCheck = "check";
    static constexpr std::string_view kGetMac = "getmac";
    static constexpr std::string_view kGetConfigs = "getconfigs";
    static constexpr std::string_view kGetConfig = "getconfig";
    static constexpr std::string_view kSetConfigs = "setconfigs";
    static constexpr std::string_view kSetSegments = "setsegments";
    static constexpr std::string_view kSetBrightness = "setbrightness";
    static constexpr std::string_view kWifiScan = "wifiscan";
    static constexpr std::string_view kWifiNetworks = "wifinetworks";
    static constexpr std::string_view kUpdatePath = "/update?name=firmware";

    // Firmware generations.
    static constexpr std::string_view kModernFirmware = "2.0.0";
    static constexpr std::string_view kOtaMinimumFirmware = "1.5.0";

    // Time limits.
    static constexpr std::chrono::milliseconds kWifiScanTimeout{10000};
    static constexpr std::chrono::milliseconds kHealthProbeReadTimeout{2000};
    static constexpr std::chrono::milliseconds kRootProbeTimeout{500};
    static constexpr std::chrono::milliseconds kOtaTimeout{60000};
    static constexpr std::chrono::milliseconds kOtaPoolWait{500};
    static constexpr std::chrono::milliseconds kRelayTimeout{500};
    static constexpr std::chrono::milliseconds kRelayDeadlineExtra{100};

    // "http://" + address + path; the path begins with "/" and is used as it stands.
    static std::string url(std::string_view ip, std::string_view path);

    // True when the recorded version is present and not lower than 2.0.0 (modern commands:
    // health, getconfigs, setconfigs); else the legacy ones (check with getmac, getconfig,
    // setsegments with setbrightness). Throws std::invalid_argument for a version that is not
    // strict SemVer.
    static bool speaksModernCommands(std::optional<std::string_view> recordedVersion);

    // The probes carry both forms: `path` for the exchange path (client.exchange with a
    // ControllerTarget), `url` for execute().
    // GET "/health" without "Connection: close": read time-out 2000 ms, pooled wait 3 minutes.
    static ControllerHttpRequest healthProbe(std::string_view ip);
    // GET "/" without "Connection: close": read time-out and pooled wait 500 ms each.
    static ControllerHttpRequest rootProbe(std::string_view ip);
};

}  // namespace orv::controllers
