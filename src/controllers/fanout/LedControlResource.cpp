#include "controllers/fanout/LedControlResource.hpp"

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>

#include "controllers/fanout/ControllerBroadcastHelper.hpp"
#include "controllers/fanout/ControllerListBody.hpp"
#include "core/JsonObjectReader.hpp"
#include "platform/http/HttpException.hpp"
#include "platform/http/JsonBody.hpp"
#include "platform/http/RoleRequirement.hpp"
#include "platform/http/Router.hpp"

namespace orv::controllers {

namespace json = boost::json;
namespace http = boost::beast::http;
using Item = ApiV2ControllerListRequest::ApiV2ControllerWithPayloadDTO;

void LedControlResource::registerRoutes(platform::Router& router) {
    struct Op {
        const char* command;
        bool useGet;
    };
    static constexpr Op ops[] = {
        {"leds", false}, {"ledsoverride", false}, {"segments", false},     {"segmentsoverride", false},
        {"clear", true}, {"randomLeds", true},    {"randomSegments", true}};
    for (const Op& op : ops) {
        platform::RouteSpec spec;
        spec.method = http::verb::post;
        spec.pattern = std::string("api/v2/ledcontrol/") + op.command;
        spec.thread = platform::ThreadKind::EventLoop;
        spec.roles = platform::RoleRequirement::anyOf({kRole});
        spec.body = platform::BodyPolicy::buffered(kMaxBodyBytes);
        spec.filters.push_back(broadcastHelper.snapshotFilter());
        spec.handler = [this, command = std::string(op.command), useGet = op.useGet](platform::HttpRequest& req) {
            return broadcast(req, command, useGet);
        };
        router.add(std::move(spec));
    }
}

ApiV2ControllerListRequest LedControlResource::decodeRequest(const platform::HttpRequest& request) {
    platform::JsonBody::requirePresent(request, platform::JsonBody::isJsonBlank);
    // Nearly every command has the plain form, read without a tree; anything else is parsed.
    std::optional<ApiV2ControllerListRequest> plain = ApiV2ControllerListRequest::readPlain(request.body);
    ApiV2ControllerListRequest req;
    if (plain) {
        req = std::move(*plain);
    } else {
        // The tree lives only while it is read into the request: one arena for all its nodes, freed at once.
        json::monotonic_resource arena;
        req = ControllerListBody<Item>::fromJson<ApiV2ControllerListRequest>(
            platform::JsonBody::parseRequired(request.body, &arena));
    }
    ControllerListBody<Item>::check(req.controllers, req.validate());
    req.compact();
    return req;
}

ControllerFilterResult LedControlResource::targetsOf(platform::HttpRequest& request) {
    std::vector<ApiV2ControllerListRequest::ApiV2ControllerWithPayloadDTO> items;
    {
        ApiV2ControllerListRequest req = decodeRequest(request);
        // Decoded, the text is not needed any more: the items hold what goes out.
        std::string().swap(request.body);
        items.reserve(req.controllers->size());
        for (auto& item : *req.controllers) items.push_back(std::move(*item));
    }
    return broadcastHelper.resolveAndFilterWithPayload(broadcastHelper.snapshotOf(request), items);
}

boost::asio::awaitable<platform::HttpResponse> LedControlResource::broadcast(platform::HttpRequest& request,
                                                                             std::string command, bool useGet) {
    // The items go with their resolution: during the fan-out only the targets hold the bodies.
    ControllerFilterResult filter = targetsOf(request);
    ControllerBroadcastHelper::Reply reply = co_await broadcastHelper.broadcastCommon(std::move(filter), command, useGet);
    co_return reply.toHttpResponse();
}

}  // namespace orv::controllers
