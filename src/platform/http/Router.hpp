#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/verb.hpp>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/BodyPolicy.hpp"
#include "platform/http/HttpRequest.hpp"
#include "platform/http/HttpResponse.hpp"
#include "platform/http/RoleRequirement.hpp"

namespace orv::platform {

// Where an operation runs: on the event loop that took the request (non-blocking work only),
// on the worker pool (anything that may block: files, waiting), or on the password-check pool
// (an Argon2id hash or check), so that cheap worker operations never queue behind one.
enum class ThreadKind { EventLoop, Worker, PasswordCheck };

using RouteHandler = std::function<boost::asio::awaitable<HttpResponse>(HttpRequest&)>;
// Returns an answer to stop the request there, or nothing to let it go on.
using RequestFilter = std::function<std::optional<HttpResponse>(HttpRequest&)>;

struct RouteSpec {
    boost::beast::http::verb method;
    std::string pattern;  // below the root path, no leading "/": "api/v2/management/users/{username}"
    ThreadKind thread = ThreadKind::EventLoop;
    RoleRequirement roles;  // default: nobody
    RouteHandler handler;
    BodyPolicy body{};  // default: buffered, 64 KiB
    // Run in order after the role check, on the route's thread, before the body is read. They
    // see the path parameters the router extracted.
    std::vector<RequestFilter> filters{};
    // Path parameters a literal route stands for, as if its pattern had matched them.
    std::map<std::string, std::string, std::less<>> defaults{};
};

// Routes by method and path pattern; literal segments win over "{param}" segments.
class Router {
public:
    void add(RouteSpec spec);
    // Adds `filter` to every route whose pattern begins with `patternPrefix`, those added
    // before and those added after. Judged once per route, never per request.
    void addGroupFilter(std::string patternPrefix, RequestFilter filter);

    struct Match {
        const RouteSpec* route = nullptr;
        std::map<std::string, std::string, std::less<>> params;
        bool pathKnown = false;  // some route has this path but another method
    };
    // routePath as sent (still percent-encoded); segments are split first, then decoded, so an
    // encoded "/" never splits a parameter.
    Match match(boost::beast::http::verb method, std::string_view routePath) const;

    const std::vector<RouteSpec>& routes() const { return routes_; }
    // Percent-decoding of one path segment or query component ("+" is left as is).
    static std::string percentDecode(std::string_view s);

private:
    static std::vector<std::string> split(std::string_view path);
    std::vector<RouteSpec> routes_;
    std::vector<std::vector<std::string>> segments_;
    std::vector<std::pair<std::string, RequestFilter>> groupFilters_;
};

}  // namespace orv::platform
