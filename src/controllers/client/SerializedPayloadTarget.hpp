#pragma once
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "controllers/client/AddressableController.hpp"
#include "controllers/client/HttpJsonHelper.hpp"

namespace orv::controllers {

// A resolved target whose payload comes already written as JSON text: the exchange sends those
// bytes as they are, and targets with the same payload share them. The payload as a value is
// read back from the text only when someone asks for it.
class SerializedPayloadTarget final : public AddressableController {
public:
    SerializedPayloadTarget(ControllerTarget resolved, std::shared_ptr<const HttpJsonHelper::SerializedPayload> body)
        : resolved_(std::move(resolved)), body_(std::move(body)) {}

    const std::string& getIp() const override { return resolved_.address; }
    const std::optional<ControllerPayload>& getPayload() const override;
    const ControllerTarget* resolvedTarget() const override { return &resolved_; }
    std::shared_ptr<const HttpJsonHelper::SerializedPayload> serializedPayload() const override { return body_; }

private:
    ControllerTarget resolved_;
    std::shared_ptr<const HttpJsonHelper::SerializedPayload> body_;
    mutable std::once_flag parsed_;
    mutable std::optional<ControllerPayload> payload_;
};

}  // namespace orv::controllers
