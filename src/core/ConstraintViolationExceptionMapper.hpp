#pragma once
#include <exception>
#include <optional>

#include "platform/HttpException.hpp"
#include "platform/HttpResponse.hpp"
#include "platform/HttpServer.hpp"

namespace orv::core {

// Answers validation failures with 400 and one "field: message" item per violation.
class ConstraintViolationExceptionMapper {
public:
    static platform::HttpResponse toResponse(const platform::ValidationException& e);
    // Registers this mapper, and the 400 answer for request bodies of the wrong JSON shape.
    static void install(platform::HttpServer& server);
};

}  // namespace orv::core
