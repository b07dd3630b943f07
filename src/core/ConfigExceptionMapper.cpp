#include "core/ConfigExceptionMapper.hpp"

#include "core/ConfigSaveException.hpp"
#include "core/ConfigValidationException.hpp"

namespace orv::core {

std::optional<platform::HttpResponse> ConfigExceptionMapper::toResponse(const std::exception& e) {
    // A validation text names the refused entry; it stays in the log of the store, not in the answer.
    if (dynamic_cast<const ConfigSaveException*>(&e) || dynamic_cast<const ConfigValidationException*>(&e))
        return platform::HttpResponse::error(500, "Failed to save configuration");
    return std::nullopt;
}

void ConfigExceptionMapper::install(platform::HttpServer& server) { server.addExceptionMapper(&toResponse); }

}  // namespace orv::core
