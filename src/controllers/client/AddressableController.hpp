#pragma once
#include <optional>
#include <string>

#include "controllers/client/ControllerPayload.hpp"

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
};

}  // namespace orv::controllers
