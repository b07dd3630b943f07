#pragma once
#include <memory>
#include <optional>
#include <string>

#include "controllers/client/AddressableController.hpp"

namespace orv::controllers {

// The concrete target. Immutable; identity is the object itself (no equality of its own).
class ConfigPayload final : public AddressableController {
public:
    ConfigPayload(std::string ip, std::optional<ControllerPayload> payload)
        : ip_(std::move(ip)), payload_(std::move(payload)) {}

    static std::shared_ptr<const ConfigPayload> make(std::string ip, std::optional<ControllerPayload> payload = std::nullopt) {
        return std::make_shared<const ConfigPayload>(std::move(ip), std::move(payload));
    }

    const std::string& getIp() const override { return ip_; }
    const std::optional<ControllerPayload>& getPayload() const override { return payload_; }

private:
    std::string ip_;
    std::optional<ControllerPayload> payload_;
};

}  // namespace orv::controllers
