/*
 * Turns a request's body text into JSON values and refuses unfit ones by throwing HttpException. A
 * route either accepts a missing body, through read and textMembers, or demands one, through
 * required, which checks the media type and presence before it parses. The caller's blank test
 * runs before the parser, so what a route calls blank is never reported as malformed.
 */
#include "platform/http/JsonBody.hpp"

#include <boost/json/parse.hpp>

#include <algorithm>

#include "platform/http/HttpException.hpp"
#include "platform/http/MediaType.hpp"

namespace orv::platform {

namespace {

constexpr std::string_view kNotTextMembers = "Request body must be a JSON object of text members";
constexpr std::string_view kRequired = "Request body is required";

}  // namespace

bool JsonBody::isJsonBlank(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
}

std::optional<boost::json::value> JsonBody::read(const HttpRequest& request, Blank isBlank) {
    if (isBlank(request.body)) return std::nullopt;
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(request.body, ec);
    if (ec) throw HttpException(400, "Invalid JSON body");
    if (v.is_null()) return std::nullopt;
    return v;
}

std::optional<JsonBody::TextMembers> JsonBody::textMembers(const HttpRequest& request, Blank isBlank, bool nullsAllowed) {
    if (isBlank(request.body)) return std::nullopt;
    // The blank test has already run, so this one always says no; an empty result then means JSON
    // null alone.
    const auto v = read(request, [](std::string_view) { return false; });
    if (!v && nullsAllowed) return std::nullopt;
    // JSON null lands here when nulls are not allowed, and so gets the same 400 as an array or a
    // number.
    if (!v || !v->is_object()) throw HttpException(400, std::string(kNotTextMembers));
    TextMembers out;
    for (const auto& m : v->get_object()) {
        if (m.value().is_string()) out.emplace(std::string(m.key()), std::string(m.value().get_string()));
        else if (m.value().is_null() && nullsAllowed) out.emplace(std::string(m.key()), std::nullopt);
        else throw HttpException(400, std::string(kNotTextMembers));
    }
    return out;
}

void JsonBody::requirePresent(const HttpRequest& request, Blank isBlank) {
    // A request without a Content-Type passes; "Application/JSON; charset=utf-8" passes too, since
    // parameters are cut and case is folded.
    if (auto ct = request.header("Content-Type"); ct && MediaType::of(*ct) != "application/json")
        throw HttpException(415, "Content-Type must be application/json");
    if (isBlank(request.body)) throw HttpException(400, std::string(kRequired));
}

boost::json::value JsonBody::parseRequired(std::string_view text, boost::json::storage_ptr storage) {
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(text, ec, std::move(storage));
    if (ec) throw HttpException(400, "Request body is not valid JSON");
    if (v.is_null()) throw HttpException(400, std::string(kRequired));
    return v;
}

boost::json::value JsonBody::required(const HttpRequest& request, Blank isBlank) {
    requirePresent(request, isBlank);
    return parseRequired(request.body);
}

}  // namespace orv::platform
