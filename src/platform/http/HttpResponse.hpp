#pragma once
#include <boost/json/value.hpp>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orv::platform {

// An answer to write back. Header names are kept as given; "Content-Type" comes from contentType.
struct HttpResponse {
    unsigned status = 200;
    std::string contentType;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool closeConnection = false;

    // Out of line: inlined into its callers, g++ 12 takes the moved-from strings for overflows.
    HttpResponse& header(std::string name, std::string value);

    // Compact JSON, "application/json".
    static HttpResponse json(unsigned status, const boost::json::value& v);
    // The API-wide error body {"error": message}.
    static HttpResponse error(unsigned status, std::string_view message);
    // Status only, no body, no content type.
    static HttpResponse empty(unsigned status);
    static HttpResponse text(unsigned status, std::string body, std::string contentType = "text/plain;charset=UTF-8");
};

}  // namespace orv::platform
