#pragma once
#include <exception>
#include <optional>

#include "platform/http/HttpResponse.hpp"
#include "platform/http/HttpServer.hpp"

namespace orv::core {

// Answers a change the store refused (ConfigSaveException, ConfigValidationException) with
// 500 "Failed to save configuration", so no handler needs a catch block of its own.
class ConfigExceptionMapper {
public:
    // The answer for a store refusal; nothing for any other exception.
    static std::optional<platform::HttpResponse> toResponse(const std::exception& e);
    static void install(platform::HttpServer& server);
};

}  // namespace orv::core
