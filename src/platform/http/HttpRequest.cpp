/*
 * Looks up a request's query values, path parameters and headers by name, returning a copy of the
 * value or nothing when the name is absent.
 */
#include "platform/http/HttpRequest.hpp"

namespace orv::platform {

std::optional<std::string> HttpRequest::query(std::string_view name) const {
    for (const auto& [k, v] : queryParams)
        if (k == name) return v;
    return std::nullopt;
}

std::optional<std::string> HttpRequest::pathParam(std::string_view name) const {
    auto it = pathParams.find(name);
    if (it == pathParams.end()) return std::nullopt;
    return it->second;
}

std::optional<std::string> HttpRequest::header(std::string_view name) const {
    // Header names match in any letter case, unlike query and path names.
    auto it = headers.find(boost::beast::string_view(name.data(), name.size()));
    if (it == headers.end()) return std::nullopt;
    return std::string(it->value());
}

}  // namespace orv::platform
