/*
 * Renders an action's acknowledgement as JSON and as text; an unset address is omitted from the
 * first and printed as null in the second.
 */
#include "inventory/ControllerActionResponseDTO.hpp"

namespace orv::inventory {

boost::json::object ControllerActionResponseDTO::toJson() const {
    boost::json::object o;
    o["status"] = status_;
    o["hostname"] = hostname_;
    if (ip_) o["ip"] = *ip_;
    return o;
}

std::string ControllerActionResponseDTO::toString() const {
    return "ControllerActionResponseDTO[status=" + status_ + ", hostname=" + hostname_ + ", ip=" + ip_.value_or("null") +
           "]";
}

}  // namespace orv::inventory
