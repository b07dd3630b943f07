/*
 * Reads an optional JSON body, treating both blank text and a literal null as no body.
 */
#include "security/RequestBodyUtils.hpp"

#include "security/AuthTextUtils.hpp"

namespace orv::security {

std::optional<boost::json::value> RequestBodyUtils::parse(const platform::HttpRequest& request) {
    if (AuthTextUtils::isBlank(request.body)) return std::nullopt;
    boost::json::value v = request.jsonBody();
    if (v.is_null()) return std::nullopt;
    return v;
}

}  // namespace orv::security
