/*
 * Turns validation failures and JSON type errors into 400 replies through one mapper registered on
 * the server. Violations are joined into a single text, while a type error answers with its own
 * message.
 */
#include "core/ConstraintViolationExceptionMapper.hpp"

#include "core/ErrorResponseDTO.hpp"
#include "core/JsonObjectReader.hpp"

namespace orv::core {

platform::HttpResponse ConstraintViolationExceptionMapper::toResponse(const platform::ValidationException& e) {
    std::string text;
    bool first = true;
    for (const auto& v : e.violations()) {
        if (!first) text += ", ";
        first = false;
        // Keeps the last path segment: "login.user.name" becomes "name", and a path without a dot
        // stays whole.
        const auto dot = v.path.rfind('.');
        text += dot == std::string::npos ? v.path : v.path.substr(dot + 1);
        text += ": ";
        text += v.message;
    }
    return platform::HttpResponse::json(400, ErrorResponseDTO{text}.toJson());
}

void ConstraintViolationExceptionMapper::install(platform::HttpServer& server) {
    server.addExceptionMapper([](const std::exception& e) -> std::optional<platform::HttpResponse> {
        if (auto* ve = dynamic_cast<const platform::ValidationException*>(&e)) return toResponse(*ve);
        if (dynamic_cast<const JsonTypeException*>(&e)) return platform::HttpResponse::error(400, e.what());
        // Other exceptions are left unanswered by this mapper.
        return std::nullopt;
    });
}

}  // namespace orv::core
