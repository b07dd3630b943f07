#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "core/ConfigDTO.hpp"

namespace orv::core {
class AppConfig;
}

namespace orv::controllers {

class ControllerIndex;

// Turns a hostname into the registered controller and the one address its requests go to.
class ControllerResolver {
public:
    explicit ControllerResolver(core::AppConfig& config) : config_(config) {}

    // Trims characters at or below U+0020 from both ends, then an exact, case-sensitive match.
    std::optional<core::ConfigDTO::ControllerSpec> resolveSpec(std::optional<std::string_view> hostname) const;
    // The Wi-Fi address when connectivity is "WIFI" in any letter case, else the Ethernet one;
    // never the other as a fallback.
    std::optional<std::string> resolveIp(std::optional<std::string_view> hostname) const;

    // The same two steps on one snapshot's index: the entry (null when none) and its address.
    static const core::ConfigDTO::ControllerSpec* resolveSpec(const ControllerIndex& index,
                                                              std::optional<std::string_view> hostname);
    static std::optional<std::string> addressOf(const core::ConfigDTO::ControllerSpec& spec);

private:
    core::AppConfig& config_;
};

}  // namespace orv::controllers
