/*
 * Wraps an error text in a JSON object under the key "error".
 */
#include "platform/http/ErrorResponseDTO.hpp"

#include <boost/json/object.hpp>

namespace orv::platform {

boost::json::value ErrorResponseDTO::toJson() const {
    boost::json::object o;
    o["error"] = error;
    return o;
}

}  // namespace orv::platform
