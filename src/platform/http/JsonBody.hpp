#pragma once
#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/HttpRequest.hpp"

namespace orv::platform {

// The one reader of JSON request bodies. A route passes what counts as no body at all (its
// blank set); the texts of the refusals are the API's. Throws HttpException; thread-safe.
class JsonBody {
public:
    JsonBody() = delete;
    using Blank = bool (*)(std::string_view text);
    // By member name; a JSON null member is an absent text.
    using TextMembers = std::map<std::string, std::optional<std::string>>;

    // JSON's own white space: space, tab, CR and LF.
    static bool isJsonBlank(std::string_view text);

    // The body parsed; nothing when it is blank or JSON null. 400 "Invalid JSON body" when it is
    // not JSON.
    static std::optional<boost::json::value> read(const HttpRequest& request, Blank isBlank);
    // An object of text members; nothing when the body is blank, or JSON null when nulls are
    // allowed. 400 "Request body must be a JSON object of text members" for any other shape, and
    // for null members when nulls are not allowed.
    static std::optional<TextMembers> textMembers(const HttpRequest& request, Blank isBlank, bool nullsAllowed);

    // A body the route cannot do without: 415 "Content-Type must be application/json" when the
    // request names another media type, 400 "Request body is required" when it is blank.
    static void requirePresent(const HttpRequest& request, Blank isBlank);
    // The text of a required body parsed into storage: 400 "Request body is not valid JSON", and
    // 400 "Request body is required" for JSON null.
    static boost::json::value parseRequired(std::string_view text, boost::json::storage_ptr storage = {});
    // Both of the above.
    static boost::json::value required(const HttpRequest& request, Blank isBlank);
};

}  // namespace orv::platform
