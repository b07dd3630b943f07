#pragma once
#include <optional>
#include <string_view>
#include <vector>

namespace orv::platform {

// Files built into the executable: resources/ by their path below it ("keys/x.hex",
// "orv_bridge_banner.txt", "bridge-build.properties") and the web client as "web/...".
class EmbeddedResources {
public:
    static std::optional<std::string_view> find(std::string_view name);
    static std::vector<std::string_view> names();
};

}  // namespace orv::platform
