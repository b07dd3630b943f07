#pragma once
#include <boost/json/value.hpp>

#include <optional>

#include "platform/http/HttpRequest.hpp"

namespace orv::security {

// Reading the JSON bodies of the access-control endpoints.
class RequestBodyUtils {
public:
    RequestBodyUtils() = delete;

    // Nothing for an empty (or blank) body and for JSON null; HttpException(400) when it is not JSON.
    static std::optional<boost::json::value> parse(const platform::HttpRequest& request);
};

}  // namespace orv::security
