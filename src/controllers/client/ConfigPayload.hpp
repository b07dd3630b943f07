/*
 * Holds a controller's address, an optional payload and, when given, the registry entry behind it,
 * with no setters after construction. Callers read them through the AddressableController getters,
 * and both make functions return shared pointers to const, so holders share one object.
 */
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

    ConfigPayload(std::string ip, std::optional<ControllerPayload> payload, ControllerTarget resolved)
        : ip_(std::move(ip)), payload_(std::move(payload)), resolved_(std::move(resolved)) {}

    static std::shared_ptr<const ConfigPayload> make(std::string ip, std::optional<ControllerPayload> payload = std::nullopt) {
        return std::make_shared<const ConfigPayload>(std::move(ip), std::move(payload));
    }
    // A target that carries the registry entry it was resolved against.
    static std::shared_ptr<const ConfigPayload> make(ControllerTarget resolved, std::optional<ControllerPayload> payload) {
        // Copied before the move below: constructor parameters are initialised in no fixed order,
        // so passing resolved.address directly could read a string already moved from.
        std::string ip = resolved.address;
        return std::make_shared<const ConfigPayload>(std::move(ip), std::move(payload), std::move(resolved));
    }

    const std::string& getIp() const override { return ip_; }
    const std::optional<ControllerPayload>& getPayload() const override { return payload_; }
    // Points into this object, so valid only while it lives; null when built without a resolved
    // entry.
    const ControllerTarget* resolvedTarget() const override { return resolved_ ? &*resolved_ : nullptr; }

private:
    std::string ip_;
    std::optional<ControllerPayload> payload_;
    std::optional<ControllerTarget> resolved_;
};

}  // namespace orv::controllers
