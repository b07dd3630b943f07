/*
 * Binds the relay's HTTP routes to the service and turns its answers into HTTP responses. Each
 * handler reads host name and address from the query, passes them by value with a configuration
 * snapshot to a service coroutine and awaits the result. Only the POST handler looks at the body,
 * checking its media type and decoding it to text before the service is called.
 */
#include "controllers/relay/ApiV1Resource.hpp"

#include "controllers/client/CharsetDecoder.hpp"
#include "controllers/relay/ApiV1Service.hpp"
#include "core/RequestSnapshot.hpp"
#include "platform/http/MediaType.hpp"

namespace orv::controllers {

namespace http = boost::beast::http;
using platform::HttpRequest;
using platform::HttpResponse;
using platform::RoleRequirement;
using platform::ThreadKind;

void ApiV1Resource::registerRoutes(platform::Router& router) {
    // The relay passes bodies on as they are; a controller takes far less than this.
    const auto body = platform::BodyPolicy::buffered(kMaxBodyBytes);
    platform::RouteSpec check{http::verb::get,
                              "api/v1/check",
                              ThreadKind::EventLoop,
                              RoleRequirement::publicAccess(),
                              [this](HttpRequest& r) { return this->check(r); },
                              body};
    // The fixed path has no {action} part to supply this value. The handler does not read it
    // either: check() calls the service without an action.
    check.defaults.emplace("action", "check");  // the gate judges it like the other actions
    router.add(std::move(check));
    // "check" fits this pattern too, but the route above is registered for GET only and leads to a
    // different service call.
    router.add({http::verb::get, "api/v1/{action}", ThreadKind::EventLoop, RoleRequirement::publicAccess(),
                [this](HttpRequest& r) { return actionFromGet(r); }, body});
    router.add({http::verb::post, "api/v1/{action}", ThreadKind::EventLoop, RoleRequirement::publicAccess(),
                [this](HttpRequest& r) { return actionFromPost(r); }, body});
}

boost::asio::awaitable<HttpResponse> ApiV1Resource::check(HttpRequest& request) {
    auto hostname = request.query("hostname");
    auto ip = request.query("ip");
    ApiV1Response r =
        co_await service_.checkController(core::RequestSnapshot::of(request, config_), std::move(hostname), std::move(ip));
    co_return r.toHttpResponse();
}

boost::asio::awaitable<HttpResponse> ApiV1Resource::actionFromGet(HttpRequest& request) {
    auto hostname = request.query("hostname");
    auto ip = request.query("ip");
    // A missing path parameter becomes an empty action, not an absent one. The service therefore
    // judges it by its rule for allowed actions and does not take the request for a check.
    std::string action = request.pathParam("action").value_or("");
    ApiV1Response r = co_await service_.actionFromGet(core::RequestSnapshot::of(request, config_), std::move(hostname),
                                                      std::move(ip), std::move(action));
    co_return r.toHttpResponse();
}

boost::asio::awaitable<HttpResponse> ApiV1Resource::actionFromPost(HttpRequest& request) {
    // The body is taken as text, never parsed; only JSON and plain text are accepted.
    const auto contentType = request.header("Content-Type");
    // Without the header the body is accepted and decoded with no content type given. With it, any
    // other media type ends in 415 before the body is decoded or a controller is contacted.
    if (contentType) {
        const std::string media = platform::MediaType::of(*contentType);
        if (media != "application/json" && media != "text/plain") co_return HttpResponse::empty(415);
    }
    std::string payload =
        CharsetDecoder::decode(request.body, contentType ? std::optional<std::string_view>(*contentType) : std::nullopt);
    auto hostname = request.query("hostname");
    auto ip = request.query("ip");
    std::string action = request.pathParam("action").value_or("");
    // The payload is handed over even when it is empty. Its presence, not its length, makes the
    // service send a POST.
    ApiV1Response r = co_await service_.actionFromPost(core::RequestSnapshot::of(request, config_), std::move(hostname),
                                                       std::move(ip), std::move(action), std::move(payload));
    co_return r.toHttpResponse();
}

}  // namespace orv::controllers
