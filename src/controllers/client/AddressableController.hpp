#pragma once
#include <memory>
#include <optional>
#include <string>

#include "controllers/client/ControllerPayload.hpp"
#include "controllers/client/ControllerTarget.hpp"
#include "controllers/client/HttpJsonHelper.hpp"

namespace orv::controllers {

// One request target: a controller address and the body to send to it.
class AddressableController {
public:
    virtual ~AddressableController() = default;
    virtual const std::string& getIp() const = 0;
    // No body unless an implementation says otherwise.
    virtual const std::optional<ControllerPayload>& getPayload() const {
        static const std::optional<ControllerPayload> none;
        return none;
    }
    // The registry entry the address was resolved against, when the target came from a
    // resolution; the exchange and the reply then use it instead of looking it up again.
    virtual const ControllerTarget* resolvedTarget() const { return nullptr; }
    // The payload already written as it goes on the wire (what HttpJsonHelper::serialize makes
    // of getPayload()), when the target was made with it; several targets may share one.
    virtual std::shared_ptr<const HttpJsonHelper::SerializedPayload> serializedPayload() const { return nullptr; }
};

}  // namespace orv::controllers
