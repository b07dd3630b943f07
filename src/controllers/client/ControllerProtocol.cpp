/*
 * Puts together controller URLs and the two probe requests, and picks the command generation from
 * a recorded firmware version. Nothing is sent and no state is kept.
 */
#include "controllers/client/ControllerProtocol.hpp"

#include "core/SemverUtils.hpp"

namespace orv::controllers {

std::string ControllerProtocol::url(std::string_view ip, std::string_view path) {
    std::string u = "http://";
    u.append(ip);
    u.append(path);
    return u;
}

bool ControllerProtocol::speaksModernCommands(std::optional<std::string_view> recordedVersion) {
    return core::SemverUtils::isAtLeast(recordedVersion, kModernFirmware);
}

ControllerHttpRequest ControllerProtocol::healthProbe(std::string_view ip) {
    ControllerHttpRequest r;
    r.url = url(ip, "/health");
    r.path = "/health";
    // Own settings: the wait for a pooled connection takes the built-in 3 minutes.
    r.settings = ControllerHttpRequest::Settings{std::nullopt, kHealthProbeReadTimeout};
    return r;
}

ControllerHttpRequest ControllerProtocol::rootProbe(std::string_view ip) {
    ControllerHttpRequest r;
    r.url = url(ip, "/");
    r.path = "/";
    // Both limits are named because a request with settings of its own takes none of the client's
    // defaults; one left out would mean 3 minutes.
    r.settings = ControllerHttpRequest::Settings{kRootProbeTimeout, kRootProbeTimeout};
    return r;
}

}  // namespace orv::controllers
