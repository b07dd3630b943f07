#pragma once
#include <boost/json/object.hpp>

#include <string>
#include <utility>
#include <vector>

#include "inventory/HealthResponseDTO.hpp"

namespace orv::inventory {

// Reply of the health endpoints: the bridge's version and launch mode, and per controller
// hostname its health item, in the order the controllers were asked for.
struct BridgeHealthDTO {
    std::string bridgeVersion;
    std::string launchMode;
    std::vector<std::pair<std::string, HealthResponseDTO>> controllers;

    // Puts the item under its hostname; a hostname already present keeps its position.
    void put(const std::string& hostname, HealthResponseDTO item);
    boost::json::object toJson() const;
};

}  // namespace orv::inventory
