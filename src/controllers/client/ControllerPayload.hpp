#pragma once
#include <boost/json/value.hpp>

#include <cstdint>
#include <string>
#include <variant>

namespace orv::controllers {

// The value a command carries to one controller. A text or a 32-bit integer goes out as plain
// text; any other value (lists, maps, 64-bit integers, booleans, records) as compact JSON.
using ControllerPayload = std::variant<std::string, std::int32_t, boost::json::value>;

}  // namespace orv::controllers
