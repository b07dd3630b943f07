/*
 * Builds the HTTP response from a relay answer: status, body and content type first, then the
 * headers in name order.
 */
#include "controllers/relay/ApiV1Response.hpp"

namespace orv::controllers {

platform::HttpResponse ApiV1Response::toHttpResponse() const {
    platform::HttpResponse r = platform::HttpResponse::text(static_cast<unsigned>(statusCode_), body_, contentType_);
    for (const auto& [name, value] : headers_) r.header(name, value);
    return r;
}

}  // namespace orv::controllers
