#pragma once
#include <exception>
#include <optional>

#include "platform/http/HttpResponse.hpp"
#include "platform/http/HttpServer.hpp"

namespace orv::firmware {

// Answers a FirmwareBundleException with its status and {"error": message}, so no firmware
// handler needs a catch block of its own.
class FirmwareBundleExceptionMapper {
public:
    // The answer for a firmware refusal; nothing for any other exception.
    static std::optional<platform::HttpResponse> toResponse(const std::exception& e);
    static void install(platform::HttpServer& server);
};

}  // namespace orv::firmware
