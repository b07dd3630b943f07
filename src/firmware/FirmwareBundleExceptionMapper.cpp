/*
 * Recognises a firmware refusal by dynamic_cast, which also matches classes derived from it, and
 * registers that check with the server as an exception mapper.
 */
#include "firmware/FirmwareBundleExceptionMapper.hpp"

#include "firmware/FirmwareBundleException.hpp"

namespace orv::firmware {

std::optional<platform::HttpResponse> FirmwareBundleExceptionMapper::toResponse(const std::exception& e) {
    if (const auto* refusal = dynamic_cast<const FirmwareBundleException*>(&e))
        return platform::HttpResponse::error(refusal->status(), refusal->what());
    return std::nullopt;
}

void FirmwareBundleExceptionMapper::install(platform::HttpServer& server) { server.addExceptionMapper(&toResponse); }

}  // namespace orv::firmware
