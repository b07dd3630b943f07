/*
 * Collects health items per hostname and writes them as one JSON object.
 */
#include "inventory/BridgeHealthDTO.hpp"

namespace orv::inventory {

void BridgeHealthDTO::put(const std::string& hostname, HealthResponseDTO item) {
    // A linear search over the vector keeps first-insertion order: putting a, b, then a again
    // leaves a first, holding the newer item.
    for (auto& [name, existing] : controllers)
        if (name == hostname) {
            existing = std::move(item);
            return;
        }
    controllers.emplace_back(hostname, std::move(item));
}

boost::json::object BridgeHealthDTO::toJson() const {
    boost::json::object o;
    o["bridgeVersion"] = bridgeVersion;
    o["launchMode"] = launchMode;
    boost::json::object items;
    for (const auto& [name, item] : controllers) items[name] = item.toJson();
    o["controllers"] = std::move(items);
    return o;
}

}  // namespace orv::inventory
