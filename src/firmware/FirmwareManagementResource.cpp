#include "firmware/FirmwareManagementResource.hpp"

#include <boost/json.hpp>

#include "core/TextUtils.hpp"
#include "platform/http/HttpException.hpp"
#include "platform/http/Router.hpp"
#include "firmware/FirmwareBundleService.hpp"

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
    auto route = [&](http::verb method, std::string pattern, Operation op) {
        platform::RouteSpec spec;
        spec.method = method;
        spec.pattern = "api/v2/management/updatefw/firmwares" + pattern;
        spec.thread = platform::ThreadKind::Worker;
        spec.roles = platform::RoleRequirement::anyOf({"management"});
        spec.handler = [this, op](HttpRequest& r) -> boost::asio::awaitable<HttpResponse> { co_return (this->*op)(r); };
        router.add(std::move(spec));
    };
    route(http::verb::get, "", &FirmwareManagementResource::listRemoteFirmwares);
    route(http::verb::post, "/stage", &FirmwareManagementResource::stageRemoteFirmware);
    route(http::verb::delete_, "/staged", &FirmwareManagementResource::deleteStagedFirmware);
}

std::optional<std::map<std::string, std::optional<std::string>>> FirmwareManagementResource::textMembers(
    const HttpRequest& request) {
    if (core::TextUtils::trim(request.body).empty()) return std::nullopt;
    const json::value v = request.jsonBody();
    if (v.is_null()) return std::nullopt;
    if (!v.is_object()) throw platform::HttpException(400, "Request body must be a JSON object of text members");
    std::map<std::string, std::optional<std::string>> out;
    for (const auto& m : v.get_object()) {
        if (m.value().is_null()) out.emplace(std::string(m.key()), std::nullopt);
        else if (m.value().is_string()) out.emplace(std::string(m.key()), std::string(m.value().get_string()));
        else throw platform::HttpException(400, "Request body must be a JSON object of text members");
    }
    return out;
}

HttpResponse FirmwareManagementResource::listRemoteFirmwares(const HttpRequest&) {
    return HttpResponse::json(200, json::object{{"firmwares", firmwareBundleService.listRemoteFirmwares()}});
}

HttpResponse FirmwareManagementResource::stageRemoteFirmware(const HttpRequest& request) {
    const auto body = textMembers(request);
    std::optional<std::string> firmware;
    if (body) {
        if (auto it = body->find("firmware"); it != body->end()) firmware = it->second;
    }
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
    if (!firmwareBundleService.deleteStagedFirmware(*firmware))
        return HttpResponse::error(404, "No staged firmware to delete: " + *firmware);
    return HttpResponse::json(200, json::object{{"status", "deleted"}});
}

}  // namespace orv::firmware
