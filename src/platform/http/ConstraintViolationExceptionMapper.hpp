#pragma once
#include <exception>
#include <optional>

#include "platform/http/HttpException.hpp"
#include "platform/http/HttpResponse.hpp"
#include "platform/http/HttpServer.hpp"

namespace orv::platform {

// Answers validation failures with 400 and one "field: message" item per violation.
class ConstraintViolationExceptionMapper {
public:
    static HttpResponse toResponse(const ValidationException& e);
    // Registers this mapper, and the 400 answer for request bodies of the wrong JSON shape.
    static void install(HttpServer& server);
};

}  // namespace orv::platform
