/*
 * Builds answers as plain values for the server to write later; error() goes through json(), so
 * both share one content type and serialisation.
 */
#include "platform/http/HttpResponse.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

namespace orv::platform {

// Appends without replacing, so a name given twice is kept twice; returning the object allows
// chained calls.
HttpResponse& HttpResponse::header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
}

HttpResponse HttpResponse::json(unsigned status, const boost::json::value& v) {
    HttpResponse r;
    r.status = status;
    r.contentType = "application/json";
    r.body = boost::json::serialize(v);
    return r;
}

HttpResponse HttpResponse::error(unsigned status, std::string_view message) {
    boost::json::object o;
    o["error"] = message;
    return json(status, o);
}

// The content type stays empty, which makes the server send no Content-Type header.
HttpResponse HttpResponse::empty(unsigned status) {
    HttpResponse r;
    r.status = status;
    return r;
}

HttpResponse HttpResponse::text(unsigned status, std::string body, std::string contentType) {
    HttpResponse r;
    r.status = status;
    r.contentType = std::move(contentType);
    r.body = std::move(body);
    return r;
}

}  // namespace orv::platform
