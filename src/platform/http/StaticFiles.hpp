#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/HttpServer.hpp"

namespace orv::platform {

// Serves the web client's files from the executable's embedded resources.
class StaticFiles {
public:
    // Looks names up as prefix + name ("web/" + "index.html").
    static HttpServer::StaticLookup fromEmbedded(std::string prefix);
    // Media type by file extension; text types carry ";charset=UTF-8".
    static std::string mediaType(std::string_view name);
    // Security and caching headers of a served file.
    static void addHeaders(HttpResponse& r);

    static constexpr std::string_view kContentSecurityPolicy =
        "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
        "worker-src 'self'; manifest-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";
};

}  // namespace orv::platform
