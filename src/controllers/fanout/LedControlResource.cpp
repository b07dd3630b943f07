#include "controllers/fanout/LedControlResource.hpp"

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>

#include "controllers/fanout/ControllerBroadcastHelper.hpp"
#include "core/JsonObjectReader.hpp"
#include "platform/http/HttpException.hpp"
#include "platform/http/MediaType.hpp"
#include "platform/http/RoleRequirement.hpp"
#include "platform/http/Router.hpp"

namespace orv::controllers {

namespace json = boost::json;
namespace http = boost::beast::http;

void LedControlResource::registerRoutes(platform::Router& router) {
    struct Op {
        const char* command;
        bool useGet;
    };
    static constexpr Op ops[] = {{"leds", false},  {"ledsoverride", false}, {"segments", false},
                                 {"segmentsoverride", false}, {"clear", true}, {"randomLeds", true},
                                 {"randomSegments", true}};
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
    if (auto ct = request.header("Content-Type")) {
        if (platform::MediaType::of(*ct) != "application/json")
            throw platform::HttpException(415, "Content-Type must be application/json");
    }
    bool blank = true;
    for (unsigned char c : request.body)
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
            blank = false;
            break;
        }
    if (blank) throw platform::HttpException(400, "Request body is required");
    // Nearly every command has the plain form, read without a tree; anything else is parsed.
    std::optional<ApiV2ControllerListRequest> plain = ApiV2ControllerListRequest::readPlain(request.body);
    ApiV2ControllerListRequest req;
    if (plain) {
        req = std::move(*plain);
    } else {
        // The tree lives only while it is read into the request: one arena for all its nodes, freed at once.
        json::monotonic_resource arena;
        boost::system::error_code ec;
        const json::value v = json::parse(request.body, ec, &arena);
        if (ec) throw platform::HttpException(400, "Request body is not valid JSON");
        if (v.is_null()) throw platform::HttpException(400, "Request body is required");
        try {
            req = ApiV2ControllerListRequest::fromJson(v);
        } catch (const core::JsonTypeException& e) {
            throw platform::HttpException(400, std::string("Invalid request body: ") + e.what());
        }
    }
    auto violations = req.validate();
    if (!violations.empty()) throw platform::ValidationException(std::move(violations));
    for (const auto& item : *req.controllers)
        if (!item) throw platform::HttpException(400, "controllers array must not contain null entries");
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
