/*
 * Turns validation failures and badly shaped request bodies into 400 answers, through a mapper
 * that install() registers with the server. For other exceptions the mapper returns nothing, which
 * leaves them to the server's further handling.
 */
#include "platform/http/ConstraintViolationExceptionMapper.hpp"

#include "platform/http/ErrorResponseDTO.hpp"

namespace orv::platform {

HttpResponse ConstraintViolationExceptionMapper::toResponse(const ValidationException& e) {
    std::string text;
    bool first = true;
    for (const auto& v : e.violations()) {
        if (!first) text += ", ";
        first = false;
        // Only the last path segment is shown: "controllers[0].hostname" becomes "hostname", and a
        // path without a dot stays whole.
        const auto dot = v.path.rfind('.');
        text += dot == std::string::npos ? v.path : v.path.substr(dot + 1);
        text += ": ";
        text += v.message;
    }
    return HttpResponse::json(400, ErrorResponseDTO{text}.toJson());
}

void ConstraintViolationExceptionMapper::install(HttpServer& server) {
    server.addExceptionMapper([](const std::exception& e) -> std::optional<HttpResponse> {
        if (auto* ve = dynamic_cast<const ValidationException*>(&e)) return toResponse(*ve);
        if (dynamic_cast<const BadRequestException*>(&e)) return HttpResponse::error(400, e.what());
        return std::nullopt;
    });
}

}  // namespace orv::platform
