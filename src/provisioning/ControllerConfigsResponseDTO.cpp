/*
 * Collects hostname and configuration pairs in a vector and writes them as one JSON object;
 * putController searches linearly and overwrites a hostname already held, so names stay unique and
 * toJson writes no key twice.
 */
#include "provisioning/ControllerConfigsResponseDTO.hpp"

namespace orv::provisioning {

void ControllerConfigsResponseDTO::putController(const std::string& hostname,
                                                 std::optional<ControllerConfigResponseDTO> value) {
    for (auto& [name, held] : controllers_)
        if (name == hostname) {
            held = std::move(value);
            return;
        }
    controllers_.emplace_back(hostname, std::move(value));
}

boost::json::object ControllerConfigsResponseDTO::toJson() const {
    boost::json::object o;
    for (const auto& [name, value] : controllers_) o[name] = value ? value->toJson() : boost::json::value(nullptr);
    return o;
}

}  // namespace orv::provisioning
