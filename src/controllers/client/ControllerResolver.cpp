#include "controllers/client/ControllerResolver.hpp"

#include <boost/beast/core/string.hpp>

#include "controllers/client/ControllerIndex.hpp"

namespace orv::controllers {

std::optional<core::ConfigDTO::ControllerSpec> ControllerResolver::resolveSpec(std::optional<std::string_view> hostname) const {
    if (!hostname) return std::nullopt;
    std::string_view h = *hostname;
    while (!h.empty() && static_cast<unsigned char>(h.front()) <= 0x20) h.remove_prefix(1);
    while (!h.empty() && static_cast<unsigned char>(h.back()) <= 0x20) h.remove_suffix(1);
    if (h.empty()) return std::nullopt;
    const auto* spec = ControllerIndex::of(config_)->findByHostname(h);
    if (!spec) return std::nullopt;
    return *spec;
}

std::optional<std::string> ControllerResolver::resolveIp(std::optional<std::string_view> hostname) const {
    const auto spec = resolveSpec(hostname);
    if (!spec) return std::nullopt;
    if (spec->connectivity && boost::beast::iequals(*spec->connectivity, "WIFI")) return spec->wifiIp;
    return spec->ethIp;
}

}  // namespace orv::controllers
