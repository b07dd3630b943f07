#pragma once
#include <boost/json/object.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "provisioning/ControllerConfigResponseDTO.hpp"

namespace orv::provisioning {

// The getconfigs answer: hostname -> configuration or null, in insertion order, written as one
// flat JSON object. A replaced entry keeps its first position.
class ControllerConfigsResponseDTO {
public:
    using Entry = std::pair<std::string, std::optional<ControllerConfigResponseDTO>>;

    void putController(const std::string& hostname, std::optional<ControllerConfigResponseDTO> value);
    const std::vector<Entry>& getControllers() const { return controllers_; }
    boost::json::object toJson() const;

private:
    std::vector<Entry> controllers_;
};

}  // namespace orv::provisioning
