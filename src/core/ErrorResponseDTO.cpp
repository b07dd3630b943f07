/*
 * Turns an error message into a JSON object with one member, "error".
 */
#include "core/ErrorResponseDTO.hpp"

#include <boost/json/object.hpp>

namespace orv::core {

boost::json::value ErrorResponseDTO::toJson() const {
    boost::json::object o;
    o["error"] = error;
    return o;
}

}  // namespace orv::core
