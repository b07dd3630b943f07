#pragma once
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace orv::lifecycle {

// The build time of the running executable, read once from the embedded
// "bridge-build.properties". Immutable after construction.
class BridgeBuildInfoService {
public:
    static constexpr std::string_view kResourceName = "bridge-build.properties";

    // Reads the embedded resource.
    BridgeBuildInfoService();
    // Reads the given text as the resource; nothing = the resource is missing.
    explicit BridgeBuildInfoService(std::optional<std::string_view> resourceText);

    // "bridge.buildTime" exactly as written; nothing when the resource or the key is missing.
    const std::optional<std::string>& getBuildTime() const { return buildTime_; }

    // Properties text to key/value pairs (later keys win); throws std::invalid_argument on a
    // malformed \uXXXX escape.
    static std::map<std::string, std::string> parseProperties(std::string_view text);

private:
    void loadBuildInfo(std::optional<std::string_view> resourceText);
    std::optional<std::string> buildTime_;
};

}  // namespace orv::lifecycle
