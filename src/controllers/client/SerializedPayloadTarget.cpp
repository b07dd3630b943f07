/*
 * Parses the body on the first call only; a parse that throws leaves the flag unset, so the next
 * call tries again.
 */
#include "controllers/client/SerializedPayloadTarget.hpp"

#include <boost/json/parse.hpp>

namespace orv::controllers {

const std::optional<ControllerPayload>& SerializedPayloadTarget::getPayload() const {
    std::call_once(parsed_, [this] {
        if (body_) payload_.emplace(boost::json::parse(body_->body));
    });
    return payload_;
}

}  // namespace orv::controllers
