#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "core/ConfigDTO.hpp"

namespace orv::core {
class AppConfig;
}

namespace orv::controllers {

// Turns a hostname into the registered controller and the one address its requests go to.
class ControllerResolver {
public:
    explicit ControllerResolver(core::AppConfig& config) : config_(config) {}

    // Trims characters at or below U+0020 from both ends, then an exact, case-sensitive match.
    std::optional<core::ConfigDTO::ControllerSpec> resolveSpec(std::optional<std::string_view> hostname) const;
    // The Wi-Fi address when connectivity is "WIFI" in any letter case, else the Ethernet one;
    // never the other as a fallback.
    std::optional<std::string> resolveIp(std::optional<std::string_view> hostname) const;

private:
    core::AppConfig& config_;
};

}  // namespace orv::controllers
