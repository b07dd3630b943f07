#pragma once
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/json/value.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/SecurityIdentity.hpp"

namespace orv::platform {

// One request as the handlers see it. The body is read only after the route, its role
// requirement and the operation filters have accepted the request.
class HttpRequest {
public:
    boost::beast::http::verb method = boost::beast::http::verb::unknown;
    std::string methodText;
    std::string target;  // as sent: path and query
    std::string path;  // normalised path (dot segments resolved), percent-decoded, no query
    std::string routePath;  // path below the root path, no leading "/" ("api/v2/...")
    std::string rawQuery;  // the text after "?", as sent
    std::vector<std::pair<std::string, std::string>> queryParams;  // decoded, in order
    std::map<std::string, std::string, std::less<>> pathParams;  // decoded
    boost::beast::http::fields headers;
    std::string remoteAddress;  // peer IP as text
    std::optional<SecurityIdentity> identity;
    std::string body;  // buffered routes
    std::filesystem::path bodyFile;  // streamed routes: the received body, empty when none came
    // What the operation resolves against, attached once from routing on and shared read-only
    // (the configuration snapshot, see core::RequestSnapshot).
    std::shared_ptr<const void> snapshot;

    std::optional<std::string> query(std::string_view name) const;  // first value
    std::optional<std::string> pathParam(std::string_view name) const;
    std::optional<std::string> header(std::string_view name) const;  // first value
    // The authenticated user name, empty for anonymous callers.
    std::string principal() const { return identity ? identity->principal : std::string(); }
};

}  // namespace orv::platform
