#include "controllers/client/ControllerResolver.hpp"

#include <boost/beast/core/string.hpp>

#include "controllers/client/ControllerIndex.hpp"

namespace orv::controllers {

const core::ConfigDTO::ControllerSpec* ControllerResolver::resolveSpec(const ControllerIndex& index,
                                                                     std::optional<std::string_view> hostname) {
    if (!hostname) return nullptr;
    std::string_view h = *hostname;
    while (!h.empty() && static_cast<unsigned char>(h.front()) <= 0x20) h.remove_prefix(1);
    while (!h.empty() && static_cast<unsigned char>(h.back()) <= 0x20) h.remove_suffix(1);
    if (h.empty()) return nullptr;
    return index.findByHostname(h);
}

std::optional<std::string> ControllerResolver::addressOf(const core::ConfigDTO::ControllerSpec& spec) {
    if (spec.connectivity && boost::beast::iequals(*spec.connectivity, "WIFI")) return spec.wifiIp;
    return spec.ethIp;
}

std::optional<core::ConfigDTO::ControllerSpec> ControllerResolver::resolveSpec(std::optional<std::string_view> hostname) const {
    const auto* spec = resolveSpec(*ControllerIndex::of(config_), hostname);
    if (!spec) return std::nullopt;
    return *spec;
}

std::optional<std::string> ControllerResolver::resolveIp(std::optional<std::string_view> hostname) const {
    const auto* spec = resolveSpec(*ControllerIndex::of(config_), hostname);
    if (!spec) return std::nullopt;
    return addressOf(*spec);
}

}  // namespace orv::controllers
