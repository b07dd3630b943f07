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
};

}  // namespace orv::platform
