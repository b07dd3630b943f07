#pragma once
#include <boost/json/value.hpp>

#include <string>

namespace orv::platform {

// The error body of the whole API: {"error": "..."}.
struct ErrorResponseDTO {
    std::string error;

    boost::json::value toJson() const;
    std::string toString() const { return "ErrorResponseDTO[error=" + error + "]"; }
    bool operator==(const ErrorResponseDTO&) const = default;
};

}  // namespace orv::platform
