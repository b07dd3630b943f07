/*
 * Maps three HTTP routes onto the firmware service and shapes its results as JSON. Registration
 * binds each route to a member function, and a request then runs that function to its end on a
 * worker thread. The handlers check only that a file name was given; the remaining decisions are
 * the service's, and its exceptions pass through uncaught.
 */
#include "firmware/FirmwareManagementResource.hpp"

#include <boost/json.hpp>

#include "core/TextUtils.hpp"
#include "firmware/FirmwareBundleService.hpp"
#include "platform/http/HttpException.hpp"
#include "platform/http/JsonBody.hpp"
#include "platform/http/Router.hpp"

namespace orv::firmware {

namespace http = boost::beast::http;
namespace json = boost::json;
using platform::HttpRequest;
using platform::HttpResponse;

namespace {

using Operation = HttpResponse (FirmwareManagementResource::*)(const HttpRequest&);

}  // namespace

FirmwareManagementResource::FirmwareManagementResource(FirmwareBundleService& service) : firmwareBundleService(service) {}

void FirmwareManagementResource::registerRoutes(platform::Router& router) {
    // The pattern is a suffix of the common base path, so the empty one used for listing is the
    // base path itself.
    auto route = [&](http::verb method, std::string pattern, Operation op) {
        platform::RouteSpec spec;
        spec.method = method;
        spec.pattern = "api/v2/management/updatefw/firmwares" + pattern;
        spec.thread = platform::ThreadKind::Worker;
        spec.roles = platform::RoleRequirement::anyOf({"management"});
        // The coroutine never suspends: it calls the blocking operation and returns its result. It
        // captures this, so the resource has to outlive the routes registered here; op is copied
        // because the parameter is gone by the time a request arrives.
        spec.handler = [this, op](HttpRequest& r) -> boost::asio::awaitable<HttpResponse> { co_return (this->*op)(r); };
        router.add(std::move(spec));
    };
    route(http::verb::get, "", &FirmwareManagementResource::listRemoteFirmwares);
    route(http::verb::post, "/stage", &FirmwareManagementResource::stageRemoteFirmware);
    route(http::verb::delete_, "/staged", &FirmwareManagementResource::deleteStagedFirmware);
}

HttpResponse FirmwareManagementResource::listRemoteFirmwares(const HttpRequest&) {
    return HttpResponse::json(200, json::object{{"firmwares", firmwareBundleService.listRemoteFirmwares()}});
}

HttpResponse FirmwareManagementResource::stageRemoteFirmware(const HttpRequest& request) {
    const auto body = platform::JsonBody::textMembers(request, core::TextUtils::isControlBlank, true);
    // Stays empty both when the body yields no members and when "firmware" is not among them, so
    // the two cases share the 400 below.
    std::optional<std::string> firmware;
    if (body) {
        if (auto it = body->find("firmware"); it != body->end()) firmware = it->second;
    }
    // The blank check has to stay ahead of the dereference, as the optional may hold nothing.
    if (core::TextUtils::isBlank(firmware)) return HttpResponse::error(400, "Missing required field: firmware");
    const auto staged = firmwareBundleService.stageRemoteFirmware(*firmware);
    return HttpResponse::json(200, json::object{{"status", "staged"},
                                                {"filename", staged.filename},
                                                {"version", staged.version},
                                                {"sha256", staged.sha256},
                                                {"size", staged.size}});
}

HttpResponse FirmwareManagementResource::deleteStagedFirmware(const HttpRequest& request) {
    const auto firmware = request.query("firmware");
    if (core::TextUtils::isBlank(firmware)) return HttpResponse::error(400, "firmware parameter is required");
    // False means there was nothing to delete and becomes a 404, while a refusal leaves the
    // service as an exception and skips both answers.
    if (!firmwareBundleService.deleteStagedFirmware(*firmware))
        return HttpResponse::error(404, "No staged firmware to delete: " + *firmware);
    return HttpResponse::json(200, json::object{{"status", "deleted"}});
}

}  // namespace orv::firmware
